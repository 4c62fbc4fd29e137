#include "app/usecase/relay.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

namespace velmarin::app {

std::string_view to_string(RelayRefusal refusal) {
    switch (refusal) {
        case RelayRefusal::NotEnrolled:
            return "only an enrolled workstation can hand a report over";
        case RelayRefusal::NotPaired:
            return "this workstation is not paired with that one";
        case RelayRefusal::ToItself:
            return "a workstation cannot hand a report to itself";
        case RelayRefusal::TooLarge:
            return "that take is larger than this server will carry";
        case RelayRefusal::Full:
            return "this server is already holding as much audio as it will";
    }
    return "the relay refused this call";
}

RelayUseCase::RelayUseCase(std::shared_ptr<RelayStore> store,
                           std::shared_ptr<RelayAudioBlobs> blobs,
                           std::shared_ptr<const Clock> clock)
    : store_(std::move(store)), blobs_(std::move(blobs)), clock_(std::move(clock)) {}

std::expected<void, RelayError> RelayUseCase::check_route(const domain::DeviceId& caller,
                                                          const domain::DeviceId& named) const {
    // Decided before the store is asked, so it holds even while the store is down.
    if (caller == named) {
        return std::unexpected(RelayRefusal::ToItself);
    }
    auto paired = store_->are_paired(caller, named);
    if (!paired) {
        return std::unexpected(std::move(paired.error()));
    }
    if (!*paired) {
        return std::unexpected(RelayRefusal::NotPaired);
    }
    return {};
}

namespace {
constexpr std::string_view kUploads = "the relay uploads";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}
}  // namespace

TakeReservation::~TakeReservation() {
    if (in_flight_) {
        *lock_or_recover(*in_flight_, kUploads) -= bytes_;
    }
}

std::expected<TakeReservation, RelayError> RelayUseCase::admit_take(std::uint64_t size) const {
    if (size > kLargestTake) {
        return std::unexpected(RelayRefusal::TooLarge);
    }
    // The held sum is read and the room taken under one lock, so no other upload slips in
    // between.
    auto in_flight = lock_or_recover(*in_flight_, kUploads);
    auto held = store_->held_bytes();
    if (!held) {
        return std::unexpected(std::move(held.error()));
    }
    if (saturating_add(saturating_add(*held, *in_flight), size) > kAudioHeldInAll) {
        return std::unexpected(RelayRefusal::Full);
    }
    *in_flight += size;
    return TakeReservation(in_flight_, size);
}

std::expected<SweepResult, RelayUseCase::SweepFailure> RelayUseCase::sweep() const {
    const auto now = clock_->now();
    SweepResult result;
    auto envelopes = store_->drop_envelopes_older_than(now - kEnvelopeAge);
    if (!envelopes) {
        return std::unexpected(SweepFailure{std::move(envelopes.error()), {}});
    }
    result.envelopes = *envelopes;
    const auto take_cutoff = now - kTakeAge;
    auto old_takes = store_->audio_older_than(take_cutoff);
    if (!old_takes) {
        return std::unexpected(SweepFailure{std::move(old_takes.error()), {}});
    }
    for (const auto& take : *old_takes) {
        // A take sent again since it was listed keeps its row, and so its file.
        auto dropped = store_->drop_audio_queued_before(take.id, take_cutoff);
        if (!dropped) {
            return std::unexpected(
                SweepFailure{std::move(dropped.error()), std::move(result.takes)});
        }
        if (*dropped) {
            result.takes.push_back(take.id);
        }
    }
    return result;
}

std::expected<void, domain::StoreError> RelayUseCase::unpair(const domain::DeviceId& a,
                                                             const domain::DeviceId& b) const {
    auto takes = store_->unpair(a, b);
    if (!takes) {
        return std::unexpected(std::move(takes.error()));
    }
    // The rows are gone, so nobody can ask for these files any more; one that cannot be removed
    // now is only wasted space.
    for (auto id : *takes) {
        (void)blobs_->delete_blob(id);
    }
    return {};
}

std::expected<HeldAudioCheck, domain::StoreError> RelayUseCase::check_held_audio() const {
    auto rows = store_->held_ids();
    if (!rows) {
        return std::unexpected(std::move(rows.error()));
    }
    auto files = blobs_->take_ids();
    if (!files) {
        return std::unexpected(std::move(files.error()));
    }
    std::ranges::sort(*rows);
    std::ranges::sort(*files);
    HeldAudioCheck check;
    std::ranges::set_difference(*rows, *files, std::back_inserter(check.forgotten));
    std::ranges::set_difference(*files, *rows, std::back_inserter(check.removed));
    for (auto id : check.forgotten) {
        if (auto dropped = store_->drop_audio(id); !dropped) {
            return std::unexpected(std::move(dropped.error()));
        }
    }
    for (auto id : check.removed) {
        if (auto deleted = blobs_->delete_blob(id); !deleted) {
            return std::unexpected(std::move(deleted.error()));
        }
    }
    return check;
}

}  // namespace velmarin::app
