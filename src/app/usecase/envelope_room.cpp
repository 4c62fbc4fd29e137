#include "app/usecase/envelope_room.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <utility>

#include "app/sync/byte_counts.hpp"
#include "app/sync/fair_share.hpp"

namespace velmarin::app {

namespace {

constexpr std::string_view kQueueing = "the queued reports";

enum class Fit { Fits, ShareHeld, Full };

// Whether `more` bytes from the sender at the end of `asker` fit `bound`, the party
// `asker[0..within)` holding `held` bytes and the sender `own` of them; `tally` weighs every
// sender of that party.
Fit fits(const FairShare<std::string>& tally, std::span<const std::string> asker,
         std::size_t within, std::uint64_t held, std::uint64_t own, std::uint64_t more,
         const EnvelopeRoom::Bound& bound) {
    const auto after = saturating_add(held, more);
    if (after > bound.bytes) {
        return Fit::Full;
    }
    if (after <= bound.bytes - bound.kept || own == 0) {
        return Fit::Fits;
    }
    if (after > bound.bytes - bound.for_newcomers) {
        return Fit::ShareHeld;
    }
    // A margin of 1: only a sender holding as much as the heaviest, or more, is refused.
    const auto turn = tally.giving_way(asker, within, 1);
    return turn && turn->own ? Fit::ShareHeld : Fit::Fits;
}

}  // namespace

EnvelopeRoom::EnvelopeRoom(std::shared_ptr<RelayStore> store, Bounds bounds, RelayRoom::Now now)
    : store_(std::move(store)), bounds_(bounds), now_(std::move(now)) {}

std::expected<bool, RelayError> EnvelopeRoom::queue(
    const domain::DeviceId& from, const domain::DeviceId& to, std::string_view report_id,
    std::uint32_t handoff_number, std::string_view kind, std::span<const std::uint8_t> sealed) {
    auto known = lock_or_recover(known_, kQueueing);
    // Envelopes also leave by a drain, an unpairing, the sweep or a device's removal, and the
    // store is the one place that knows: it is asked again once what was read is old.
    const auto now = now_();
    if (!known->read_at || now - *known->read_at >= kReread) {
        auto holdings = store_->queued_by_sender();
        if (!holdings) {
            return std::unexpected(std::move(holdings.error()));
        }
        known->holdings = std::move(*holdings);
        known->read_at = now;
    }
    // A queue holds its senders; every queue together holds them by sender alone.
    FairShare<std::string> by_queue(2);
    FairShare<std::string> by_sender(1);
    std::uint64_t in_queue = 0;
    std::uint64_t own_in_queue = 0;
    std::uint64_t in_all = 0;
    std::uint64_t own_in_all = 0;
    for (const auto& holding : known->holdings) {
        const auto kib = kib_of(holding.bytes);
        by_queue.add(std::array{holding.to.text(), holding.from.text()}, kib);
        by_sender.add(std::array{holding.from.text()}, kib);
        in_all = saturating_add(in_all, holding.bytes);
        if (holding.from == from) {
            own_in_all = saturating_add(own_in_all, holding.bytes);
        }
        if (holding.to == to) {
            in_queue = saturating_add(in_queue, holding.bytes);
            if (holding.from == from) {
                own_in_queue = saturating_add(own_in_queue, holding.bytes);
            }
        }
    }
    // What the envelope keeps, not only its sealed bytes: an envelope of no body and a long
    // report id holds the disk as surely.
    const std::uint64_t more = envelope_cost(report_id.size(), kind.size(), sealed.size());
    switch (fits(by_queue, std::array{to.text(), from.text()}, 1, in_queue, own_in_queue, more,
                 bounds_.per_recipient)) {
        case Fit::Full:
            return std::unexpected(RelayRefusal::QueueFull);
        case Fit::ShareHeld:
            return std::unexpected(RelayRefusal::QueueShareHeld);
        case Fit::Fits:
            break;
    }
    switch (fits(by_sender, std::array{from.text()}, 0, in_all, own_in_all, more, bounds_.in_all)) {
        case Fit::Full:
            return std::unexpected(RelayRefusal::QueuedFull);
        case Fit::ShareHeld:
            return std::unexpected(RelayRefusal::QueuedShareHeld);
        case Fit::Fits:
            break;
    }
    auto stored = store_->queue_envelope(from, to, report_id, handoff_number, kind, sealed);
    if (!stored) {
        return std::unexpected(std::move(stored.error()));
    }
    if (*stored) {
        auto own = std::ranges::find_if(known->holdings, [&](const QueuedHolding& holding) {
            return holding.from == from && holding.to == to;
        });
        if (own == known->holdings.end()) {
            own = known->holdings.insert(known->holdings.end(),
                                         QueuedHolding{.from = from, .to = to});
        }
        own->bytes = saturating_add(own->bytes, more);
    }
    return *stored;
}

}  // namespace velmarin::app
