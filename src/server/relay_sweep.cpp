/*
 * Loops until stopped: waits through the ticker for the next due time, has the relay drop its old
 * rows, then deletes the files of the takes that sweep names.
 */
#include "server/relay_sweep.hpp"

#include <condition_variable>
#include <mutex>
#include <string>

#include "domain/errors.hpp"
#include "domain/log.hpp"

namespace velmarin::server {

namespace {
namespace log = domain::log;
constexpr std::string_view kTarget = "velmarin_server";
}  // namespace

std::chrono::steady_clock::time_point SteadyTicker::now() const {
    return std::chrono::steady_clock::now();
}

bool SteadyTicker::sleep_until(std::stop_token stop, std::chrono::steady_clock::time_point when) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate is constantly false and nothing notifies, so only the deadline or a stop ends
    // the wait; the last test tells which.
    return !wake.wait_until(lock, stop, when, [] { return false; }) && !stop.stop_requested();
}

RelaySweep::RelaySweep(std::shared_ptr<const app::RelayUseCase> relay,
                       std::shared_ptr<app::RelayAudioBlobs> blobs,
                       std::shared_ptr<SweepTicker> ticker)
    : relay_(std::move(relay)), blobs_(std::move(blobs)), ticker_(std::move(ticker)) {}

void RelaySweep::run(std::stop_token stop) {
    auto next = ticker_->now();
    while (!stop.stop_requested()) {
        // `next` starts as now, so the first pass does not wait. If the pass begun at second 0
        // ends at 7300, those due at 3600 and 7200 follow without sleeping.
        if (ticker_->now() < next && !ticker_->sleep_until(stop, next)) {
            return;
        }
        pass();
        next += kPeriod;
    }
}

void RelaySweep::pass() {
    auto swept = relay_->sweep();
    // A failed sweep carries its own list of dropped takes, so the deletion below serves both
    // outcomes.
    const auto& takes = swept ? swept->takes : swept.error().dropped;
    // A file that cannot go is left for nobody to find; its row is what counted.
    for (auto id : takes) {
        (void)blobs_->delete_blob(id);
    }
    if (!swept) {
        log::warn(kTarget, "the relay could not be swept",
                  {{"error", domain::to_string(swept.error().error)}});
        return;
    }
    if (swept->envelopes > 0 || !swept->takes.empty()) {
        log::info(kTarget, "what nobody came back for was dropped",
                  {{"envelopes", std::to_string(swept->envelopes)},
                   {"takes", std::to_string(swept->takes.size())}});
    }
}

}  // namespace velmarin::server
