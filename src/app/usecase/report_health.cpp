/*
 * Gathers the server's state into one set of facts and derives from it the conditions an
 * administrator should see. server asks each port in turn, appends a condition for whatever is
 * amiss, sorts them by severity and returns them with the raw figures. The free functions turn
 * those facts into the plain numbers and fixed names used for reporting. Nothing is cached between
 * calls except what the constructor stored, including the start time that uptime is measured from.
 */
#include "app/usecase/report_health.hpp"

#include <algorithm>
#include <utility>

namespace velmarin::app {

namespace {

// 10 GiB.
constexpr std::uint64_t low_disk_bytes = 10'737'418'240;

Condition condition(ConditionKind kind, Severity severity) {
    return Condition{.kind = kind, .severity = severity, .deadline = std::nullopt};
}

// No model offered is a matter of what is installed; a listing that failed leaves that unknown
// and is a fault of this server, with the listing's reason.
std::optional<Condition> model_condition(OfferedModels& offered) {
    // Failure and emptiness are told apart in this order, because the list can only be looked into
    // once the listing has succeeded.
    const auto models = offered.list();
    if (!models) {
        return Condition{.kind = ConditionKind::InternalFault,
                         .severity = Severity::Error,
                         .deadline = std::nullopt,
                         .reason = domain::to_string(models.error())};
    }
    if (models->empty()) {
        return condition(ConditionKind::NoModelInstalled, Severity::Error);
    }
    return std::nullopt;
}

}  // namespace

std::string_view to_string(Severity severity) {
    switch (severity) {
        case Severity::Info:
            return "info";
        case Severity::Warning:
            return "warning";
        case Severity::Error:
            return "error";
    }
    return "info";
}

std::string_view to_string(ConditionKind kind) {
    switch (kind) {
        case ConditionKind::AuthorityExpiring:
            return "authority-expiring";
        case ConditionKind::DiskLow:
            return "disk-low";
        case ConditionKind::NoModelInstalled:
            return "no-model-installed";
        case ConditionKind::InternalFault:
            return "internal-fault";
        case ConditionKind::UpdateAvailable:
            return "update-available";
        case ConditionKind::AcceleratorMissing:
            return "accelerator-missing";
        case ConditionKind::CardMissing:
            return "card-missing";
    }
    // Reached only by a value outside the enumerators, which is reported as a fault rather than
    // left without a name.
    return "internal-fault";
}

std::uint64_t uptime_seconds(const ServerFacts& facts) {
    // The cast truncates, so 59.9 seconds of uptime are given as 59.
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(facts.uptime).count());
}

std::uint64_t disk_free_bytes(const ServerFacts& facts) {
    // A volume with nothing available gives the same 0 as one whose space is unknown.
    return facts.disk ? facts.disk->available : 0;
}

std::uint64_t disk_total_bytes(const ServerFacts& facts) {
    return facts.disk ? facts.disk->total : 0;
}

std::uint64_t authority_expires_unix(const ServerFacts& facts) {
    if (!facts.authority_expires_at) {
        return 0;
    }
    const auto seconds = facts.authority_expires_at->time_since_epoch().count();
    // Without the test, a time before the epoch would wrap in the unsigned cast: -1 would become
    // 18,446,744,073,709,551,615.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

bool accelerator_missing(const ComputeFacts& facts) {
    // Only a definite No goes further; any other answer about graphics devices raises no alarm,
    // and neither does a setup chosen on purpose.
    if (facts.by_choice || facts.graphics_present != GraphicsPresent::No) {
        return false;
    }
    // The runtime listed devices and none is a graphics card: a graphics build has lost its card,
    // or a processor build runs where the driver sees one.
    return facts.backend != "cpu" || facts.card.has_value();
}

// Uptime counts from the construction of this object. Only identity and offered may be null:
// server tests those two before use and dereferences the other pointers unchecked.
ReportHealth::ReportHealth(std::string version, std::filesystem::path data_dir,
                           std::shared_ptr<DiskSpace> disk, std::shared_ptr<Clock> clock,
                           std::shared_ptr<FaultCounter> faults,
                           std::shared_ptr<PublishedRelease> published,
                           std::shared_ptr<CardInventory> inventory,
                           std::shared_ptr<DeploymentIdentity> identity,
                           std::shared_ptr<OfferedModels> offered)
    : version_(std::move(version)),
      data_dir_(std::move(data_dir)),
      started_(std::chrono::steady_clock::now()),
      disk_(std::move(disk)),
      clock_(std::move(clock)),
      faults_(std::move(faults)),
      published_(std::move(published)),
      inventory_(std::move(inventory)),
      identity_(std::move(identity)),
      offered_(std::move(offered)) {}

ServerFacts ReportHealth::server() const {
    // This clock serves the renewal check only; uptime comes from the steady clock, which changes
    // to the system time do not disturb.
    const auto now = clock_->now();
    const auto disk = disk_->space(data_dir_);
    // Read once, so that the condition below and the count in the result agree.
    const auto faults = faults_->faults();
    const auto expires_at =
        identity_ ? identity_->authority_expires_at() : std::optional<std::chrono::sys_seconds>{};

    std::vector<Condition> conditions;
    // The expiry has to be known as well, since it becomes the condition's deadline.
    if (identity_ && expires_at && identity_->renewal_due(now)) {
        conditions.push_back(Condition{.kind = ConditionKind::AuthorityExpiring,
                                       .severity = Severity::Warning,
                                       .deadline = expires_at});
    }
    // Unknown space raises nothing, and exactly 10,737,418,240 bytes available is not yet low.
    if (disk && disk->available < low_disk_bytes) {
        conditions.push_back(condition(ConditionKind::DiskLow, Severity::Warning));
    }
    if (auto models = offered_ ? model_condition(*offered_) : std::nullopt) {
        conditions.push_back(std::move(*models));
    }
    // Separate from a failed model listing, which is an Error of the same kind with a reason. One
    // answer can therefore carry InternalFault twice.
    if (faults > 0) {
        conditions.push_back(condition(ConditionKind::InternalFault, Severity::Warning));
    }
    auto compute = inventory_->facts();
    // Without compute facts neither card condition is raised; with them the two are tested
    // independently and can appear together.
    if (compute) {
        if (accelerator_missing(*compute)) {
            conditions.push_back(condition(ConditionKind::AcceleratorMissing, Severity::Warning));
        }
        if (!compute->missing_cards.empty()) {
            conditions.push_back(condition(ConditionKind::CardMissing, Severity::Warning));
        }
    }
    auto newer_version = published_->published();
    if (newer_version) {
        conditions.push_back(condition(ConditionKind::UpdateAvailable, Severity::Info));
    }
    // Relies on Severity being declared in rising order. DiskLow, NoModelInstalled and
    // UpdateAvailable, found in that order, come out as NoModelInstalled, DiskLow,
    // UpdateAvailable. The stable sort keeps equal severities in the order they were found, so the
    // order of the checks above shows in the result.
    std::ranges::stable_sort(
        conditions, [](const Condition& a, const Condition& b) { return a.severity > b.severity; });

    return ServerFacts{
        .disk = disk,
        .version = version_,
        .conditions = std::move(conditions),
        .newer_version = std::move(newer_version),
        .compute = std::move(compute),
        .uptime = std::chrono::steady_clock::now() - started_,
        .authority_expires_at = expires_at,
        .faults = faults,
    };
}

}  // namespace velmarin::app
