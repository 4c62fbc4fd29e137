#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/port/card_inventory.hpp"
#include "app/port/clock.hpp"
#include "app/port/deployment.hpp"
#include "app/port/disk_space.hpp"
#include "app/port/fault_counter.hpp"
#include "app/port/offered_models.hpp"
#include "app/port/published_release.hpp"

namespace velmarin::app {

// In order of rising weight.
enum class Severity { Info, Warning, Error };

std::string_view to_string(Severity severity);

enum class ConditionKind {
    AuthorityExpiring,
    DiskLow,
    NoModelInstalled,
    InternalFault,
    UpdateAvailable,
    AcceleratorMissing,
    CardMissing,
};

std::string_view to_string(ConditionKind kind);

// Something an administrator should know about.
struct Condition {
    ConditionKind kind;
    Severity severity;
    // When it bites: the authority's expiry for AuthorityExpiring, absent otherwise.
    std::optional<std::chrono::sys_seconds> deadline;
    // What failed, for an InternalFault that is not a count of failed tasks: the model listing's
    // error. Absent otherwise.
    std::optional<std::string> reason = std::nullopt;

    bool operator==(const Condition&) const = default;
};

// How this server is doing.
struct ServerFacts {
    std::optional<VolumeSpace> disk;
    std::string version;
    // Heaviest first; conditions of one severity in the order they were found.
    std::vector<Condition> conditions;
    std::optional<std::string> newer_version;
    std::optional<ComputeFacts> compute;
    std::chrono::nanoseconds uptime{};
    std::optional<std::chrono::sys_seconds> authority_expires_at;
    std::uint64_t faults = 0;
};

// The figures a client's server-info request takes from the facts; 0 stands for "not known".
std::uint64_t uptime_seconds(const ServerFacts& facts);
std::uint64_t disk_free_bytes(const ServerFacts& facts);
std::uint64_t disk_total_bytes(const ServerFacts& facts);
// Whole seconds since the Unix epoch; 0 when absent or before the epoch.
std::uint64_t authority_expires_unix(const ServerFacts& facts);

// The runtime decodes without a graphics card although its build or the graphics driver points
// to one.
bool accelerator_missing(const ComputeFacts& facts);

class ReportHealth {
  public:
    // `identity` is absent on a sidecar; without `offered` no model condition is raised.
    ReportHealth(std::string version, std::filesystem::path data_dir,
                 std::shared_ptr<DiskSpace> disk, std::shared_ptr<Clock> clock,
                 std::shared_ptr<FaultCounter> faults, std::shared_ptr<PublishedRelease> published,
                 std::shared_ptr<CardInventory> inventory,
                 std::shared_ptr<DeploymentIdentity> identity,
                 std::shared_ptr<OfferedModels> offered);

    ServerFacts server() const;

  private:
    std::string version_;
    std::filesystem::path data_dir_;
    std::chrono::steady_clock::time_point started_;
    std::shared_ptr<DiskSpace> disk_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<FaultCounter> faults_;
    std::shared_ptr<PublishedRelease> published_;
    std::shared_ptr<CardInventory> inventory_;
    std::shared_ptr<DeploymentIdentity> identity_;
    std::shared_ptr<OfferedModels> offered_;
};

}  // namespace velmarin::app
