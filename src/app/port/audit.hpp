#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/errors.hpp"
#include "domain/identity.hpp"

namespace velmarin::app {

// The events of the enrolment history.
namespace audit_event {
inline constexpr std::string_view kEnrolled = "enrolled";
inline constexpr std::string_view kReEnrolled = "re-enrolled";
inline constexpr std::string_view kEnrolmentRefused = "enrolment-refused";
inline constexpr std::string_view kRevoked = "revoked";
inline constexpr std::string_view kSecretRejected = "secret-rejected";
}  // namespace audit_event

// One event to record; the store stamps it with the time it writes it.
struct AuditEvent {
    std::string event;  // one of audit_event
    std::optional<domain::DeviceId> device;
    std::string detail;

    friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
};

// One row of the history.
struct AuditRecord {
    std::int64_t id = 0;  // increasing
    std::chrono::sys_seconds at{};
    std::string event;
    std::optional<domain::DeviceId> device;
    std::string detail;

    friend bool operator==(const AuditRecord&, const AuditRecord&) = default;
};

// The enrolment history.
class AuditLog {
  public:
    virtual ~AuditLog() = default;

    // A failure to write is logged by the store, never returned.
    virtual void record(AuditEvent event) = 0;
    // The newest rows, newest first.
    virtual std::expected<std::vector<AuditRecord>, domain::StoreError> recent(
        std::uint32_t limit) = 0;
    // Deletes the rows older than `before`, then all but the newest `keep`; answers how many
    // rows went.
    virtual std::expected<std::uint64_t, domain::StoreError> prune(
        std::chrono::system_clock::time_point before, std::uint32_t keep) = 0;
};

}  // namespace velmarin::app
