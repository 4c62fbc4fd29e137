/*
 * Tallies refused calls by cause under one mutex and turns the tally into a log warning at most
 * once a period: note and report both take the lock and hand it to warn_if_due, which empties the
 * tally and lets go of the lock before it logs.
 */
#include "services/refusal_log.hpp"

#include <string>
#include <utility>

#include "domain/log.hpp"

namespace velmarin::services {

namespace {
constexpr std::string_view kTarget = "velmarin_grpc::call_limits";
}  // namespace

void RefusalLog::note(Cause cause, Clock::time_point now) {
    std::unique_lock lock(mutex_);
    ++pending_[static_cast<std::size_t>(cause)];
    warn_if_due(lock, now);
}

void RefusalLog::report(Clock::time_point now) {
    std::unique_lock lock(mutex_);
    warn_if_due(lock, now);
}

void RefusalLog::warn_if_due(std::unique_lock<std::mutex>& lock, Clock::time_point now) {
    // An empty tally leaves last_warned_ alone. After a warning at 0 s, a refusal at 20 s is only
    // counted, and the first call from 60 s on reports it.
    if (pending_ == decltype(pending_){} || (last_warned_ && now - *last_warned_ < kPeriod)) {
        return;
    }
    last_warned_ = now;
    const auto counts = std::exchange(pending_, {});
    lock.unlock();
    const auto count = [&](Cause cause) {
        return std::to_string(counts[static_cast<std::size_t>(cause)]);
    };
    domain::log::warn(kTarget, "gRPC calls were refused for want of threads",
                      {{"refused", std::to_string(counts[0] + counts[1] + counts[2])},
                       {"without_token", count(Cause::WithoutToken)},
                       {"one_workstation", count(Cause::OneWorkstation)},
                       {"no_thread_left", count(Cause::Transport)}});
}

}  // namespace velmarin::services
