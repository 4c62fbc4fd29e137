/*
 * Decides whether the relay has room for one more take's audio and keeps that room reserved while
 * the bytes come in. admit weighs the announced size through room_for, then adds an entry to the
 * shared list arriving_ and hands back a reservation that points at it. Each arrive call adds
 * bytes to that entry, and dropping the reservation erases it. Checks and changes to the list
 * happen under the one lock on arriving_, and counted settles what an entry weighs at the moment
 * of asking.
 */
#include "app/usecase/relay_room.hpp"

#include <array>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "app/sync/byte_counts.hpp"
#include "app/sync/fair_share.hpp"
#include "domain/text_forms.hpp"

namespace velmarin::app {

namespace {

constexpr std::string_view kUploads = "the relay uploads";

// What an arriving take holds now. One that has not kept pace gives back what it has not sent,
// for good: sending faster later does not win the reservation back.
std::uint64_t counted(detail::ArrivingTake& take, std::chrono::steady_clock::time_point now) {
    // The flag is tested first so that it sticks: once set, no later count looks at the pace
    // again.
    if (!take.fell_behind && now > take.admitted + RelayRoom::kGrace) {
        const auto late = std::chrono::duration_cast<std::chrono::seconds>(now - take.admitted -
                                                                           RelayRoom::kGrace);
        // Lateness is cut to whole seconds. A take admitted 70 seconds ago is 10 seconds past the
        // grace and owes 10 * 16,384 = 163,840 bytes: with 100,000 arrived it falls behind, with
        // exactly 163,840 it does not.
        const auto due = static_cast<std::uint64_t>(late.count()) * RelayRoom::kSlowestLink;
        take.fell_behind = take.arrived < due;
    }
    return saturating_add(take.keys, take.fell_behind ? take.arrived : take.announced);
}

constexpr std::uint64_t kKib = 1024;

}  // namespace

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
        case RelayRefusal::ShareFull:
            return "this workstation is already sending as much audio as this server takes from "
                   "one workstation at a time";
        case RelayRefusal::Full:
            return "this server is already holding as much audio as it will";
        case RelayRefusal::RoomShareHeld:
            return "this workstation already has its share of the audio this server holds for "
                   "workstations that are away; it can send more once its partners have fetched "
                   "what it sent";
        case RelayRefusal::QueueShareHeld:
            return "this workstation already has its share of the reports this server keeps for "
                   "that workstation while it is away; it can send more once that workstation has "
                   "fetched what it was sent";
        case RelayRefusal::QueueFull:
            return "this server is already keeping as many reports for that workstation as it "
                   "will until it comes back";
        case RelayRefusal::QueuedShareHeld:
            return "this workstation already has its share of the reports this server keeps for "
                   "workstations that are away; it can send more once its partners have fetched "
                   "what it sent";
        case RelayRefusal::QueuedFull:
            return "this server is already keeping as many reports as it will for workstations "
                   "that are away";
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return "the relay refused this call";
}

std::string to_string(RelayRefusal refusal, const domain::DeviceId& recipient) {
    const auto named = "that workstation (" + domain::echo(domain::show_id(recipient)) + ")";
    switch (refusal) {
        case RelayRefusal::QueueShareHeld:
            return "this workstation already has its share of the reports this server keeps for " +
                   named +
                   " while it is away; it can send more once that workstation has fetched what it "
                   "was sent";
        case RelayRefusal::QueueFull:
            return "this server is already keeping as many reports for " + named +
                   " as it will until it comes back";
        default:
            return std::string(to_string(refusal));
    }
}

// Moving the pointer out leaves the source with a null room_, which its destructor takes as
// nothing to erase. admit relies on this: the temporary it returns dies while admit still holds
// the lock, and must neither lock again nor erase the new entry.
TakeReservation::TakeReservation(TakeReservation&& other) noexcept
    : room_(std::move(other.room_)), upload_(other.upload_) {}

TakeReservation::~TakeReservation() {
    if (room_) {
        // The lock lives only to the end of this statement, so it is released before room_ is
        // dropped, which may destroy the room and the lock with it.
        lock_or_recover(room_->arriving_, kUploads)->erase(upload_);
    }
}

std::expected<void, RelayError> TakeReservation::arrive(std::uint64_t bytes) {
    auto arriving = lock_or_recover(room_->arriving_, kUploads);
    // The iterator stays valid while other takes come and go, because a std::list keeps its nodes
    // in place. The call to counted is made for its effect on fell_behind, which may be out of
    // date by now.
    auto& take = *upload_;
    (void)counted(take, room_->now_());
    // A take on pace is still counted at its announced size, so nothing new is weighed. One that
    // fell behind asks for these bytes alone, and as no new take, which spares it the catch-up
    // rule.
    if (take.fell_behind) {
        if (auto room = room_->room_for(*arriving, take.sender, bytes, false); !room) {
            return room;
        }
    }
    // Added after the check, because room_for counts this entry too and would otherwise weigh the
    // new bytes twice. A refusal leaves the total unchanged.
    take.arrived = saturating_add(take.arrived, bytes);
    return {};
}

RelayRoom::RelayRoom(std::shared_ptr<RelayStore> store, Now now)
    : store_(std::move(store)), now_(std::move(now)) {}

std::expected<void, RelayError> RelayRoom::room_for(Arriving& arriving,
                                                    const domain::DeviceId& sender,
                                                    std::uint64_t more, bool new_take) const {
    // One reading of the clock judges all the takes at the same instant.
    const auto now = now_();
    // What each sender holds, held and arriving together.
    std::map<std::string, std::uint64_t, std::less<>> holds;
    std::uint64_t arriving_of_sender = 0;
    for (auto& take : arriving) {
        const auto counted_now = counted(take, now);
        auto& of = holds[take.sender.text()];
        of = saturating_add(of, counted_now);
        if (take.sender == sender) {
            arriving_of_sender = saturating_add(arriving_of_sender, counted_now);
        }
    }
    // Only arriving takes count towards this share, not those already held. It is checked before
    // the store is asked, so a refusal here costs no query.
    if (saturating_add(arriving_of_sender, more) > kShareOfOneSender) {
        return std::unexpected(RelayRefusal::ShareFull);
    }
    auto held = store_->held_by_sender();
    if (!held) {
        return std::unexpected(std::move(held.error()));
    }
    for (const auto& holding : *held) {
        auto& of = holds[holding.sender.text()];
        of = saturating_add(of, holding.bytes);
    }
    std::uint64_t all = 0;
    for (const auto& [_, bytes] : holds) {
        all = saturating_add(all, bytes);
    }
    const auto after = saturating_add(all, more);
    if (after > kAudioHeldInAll) {
        return std::unexpected(RelayRefusal::Full);
    }
    const auto own = holds.find(sender.text());
    // The catch-up rule is for new takes of senders that already hold something; the others are
    // done once the room itself suffices.
    if (!new_take || own == holds.end() || own->second == 0) {
        return {};
    }
    // Weighed in KiB, which the tally's counts hold for the whole room: past the check above,
    // no sender holds more than the room.
    FairShare<std::string> tally(1);
    // The asker is left out because its own level, with this take added, is reckoned separately
    // below.
    for (const auto& [party, bytes] : holds) {
        if (party != sender.text()) {
            tally.add(std::array{party}, kib_of(bytes));
        }
    }
    // This plain addition cannot overflow: the sum is part of the total just found to be within
    // the room.
    const auto level = kib_of(own->second + more);
    // The senders holding less than the asker would with this take, and one yet to come, each
    // able to catch up with it in the room left.
    const auto kept = saturating_add(tally.lacking({}, level), level);
    // Say the asker holds 1,600 MiB and adds 200, while one other sender holds 500. The room left
    // is 5,120 - 2,300 = 2,820 MiB, but 1,300 for the other to catch up and 1,800 for a newcomer
    // make 3,100, so the take is refused.
    if ((kAudioHeldInAll - after) / kKib < kept) {
        return std::unexpected(RelayRefusal::RoomShareHeld);
    }
    return {};
}

std::expected<TakeReservation, RelayError> RelayRoom::admit(const domain::DeviceId& sender,
                                                            std::uint64_t size,
                                                            const TakeKey& key) {
    if (size > kLargestTake) {
        return std::unexpected(RelayRefusal::TooLarge);
    }
    const auto keys = take_keys_cost(key);
    // The room is counted and taken under one lock, so no other upload slips in between.
    auto arriving = lock_or_recover(arriving_, kUploads);
    // Runs before the entry is added, or the take would be counted both in the list and as the
    // bytes asked for.
    if (auto room = room_for(*arriving, sender, saturating_add(size, keys), true); !room) {
        return std::unexpected(std::move(room.error()));
    }
    arriving->push_back(detail::ArrivingTake{
        .sender = sender, .announced = size, .keys = keys, .admitted = now_()});
    // shared_from_this needs the room to be owned by a shared_ptr already; the reservation then
    // keeps the room alive for as long as it exists itself.
    return TakeReservation(shared_from_this(), std::prev(arriving->end()));
}

}  // namespace velmarin::app
