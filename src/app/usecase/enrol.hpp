#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/port/admin_password.hpp"
#include "app/port/audit.hpp"
#include "app/port/clock.hpp"
#include "app/port/deployment.hpp"
#include "app/port/identity.hpp"
#include "app/sync/named_lock.hpp"
#include "domain/errors.hpp"
#include "domain/identity.hpp"

namespace velmarin::app {

// What a workstation hands over to join the practice.
struct EnrolmentRequest {
    std::string enrolment_code;
    std::string hwid;
    std::string device_name;
    std::string user_hint;
    std::optional<std::string> client_version;
    std::chrono::system_clock::time_point now;
};

// The workstation's identity and the secret it signs in with; the secret is handed over once.
struct EnrolledWorkstation {
    domain::DeviceId id;
    std::string secret;
};

// How the practice's workstations join the server and sign in. Refusals are written to the audit
// history, but a workstation that keeps trying a wrong code or a wrong secret is recorded at most
// once a minute, so it cannot flood the history.
class Enrol {
  public:
    Enrol(std::shared_ptr<DeviceRegistry> devices, std::shared_ptr<TokenAuthority> tokens,
          std::shared_ptr<EnrolmentPin> pin, std::shared_ptr<AdminPassword> admin_password,
          std::shared_ptr<AuditLog> audit, std::shared_ptr<const Clock> clock);

    std::expected<EnrolledWorkstation, domain::EnrolError> enrol(EnrolmentRequest request);

    // An unknown workstation, a revoked one and a wrong secret get the same answer.
    std::expected<IssuedToken, domain::AuthenticateError> authenticate(
        const domain::DeviceId& id, std::string_view secret,
        const std::optional<std::string>& client_version);

    // Tokens already issued stay valid until they expire.
    std::expected<void, domain::EnrolError> revoke(const domain::DeviceId& id);

    // Every workstation, active and revoked, most recently enrolled first.
    std::expected<std::vector<domain::Device>, domain::EnrolError> list_devices() const;

  private:
    using Time = std::chrono::system_clock::time_point;

    std::expected<EnrolledWorkstation, domain::EnrolError> try_enrol(
        const EnrolmentRequest& request);
    bool note_enrolment_refusal(const domain::EnrolError& error);
    bool note_secret_refusal(const domain::DeviceId& id);
    void record(std::string_view event, std::optional<domain::DeviceId> device, std::string detail);

    std::shared_ptr<DeviceRegistry> devices_;
    std::shared_ptr<TokenAuthority> tokens_;
    std::shared_ptr<EnrolmentPin> pin_;
    std::shared_ptr<AdminPassword> admin_password_;
    std::shared_ptr<AuditLog> audit_;
    std::shared_ptr<const Clock> clock_;
    Guarded<std::map<domain::DeviceId, Time>> secret_refusals_;
    Guarded<std::optional<Time>> enrolment_refusal_;
};

// The first `count` characters (Unicode scalar values) of a UTF-8 text, never cutting inside one.
std::string first_characters(std::string_view text, std::size_t count);

}  // namespace velmarin::app
