#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app/port/relay.hpp"
#include "app/sync/named_lock.hpp"
#include "app/usecase/relay_room.hpp"
#include "domain/identity.hpp"

namespace velmarin::app {

// The room the relay keeps for sealed reports that wait for a workstation that is away: bounded
// for each recipient and in all, since a sender whose partner stays away, or a client retrying in
// a loop, could otherwise fill the disk and the database.
//
// Nothing the relay accepted is ever dropped to make room, so the room is shared before it runs
// out, as the audio room is (RelayRoom). Each bound has three parts. A sender may fill the first
// alone. In the part kept for others, the sender holding the most of the queue concerned (that
// recipient's queue, or every queue) is refused and a sender holding less is still admitted:
// who holds the most is weighed by the tally every shared bound uses (app::FairShare). The last
// part is left to a sender holding nothing there, so a newcomer is served while the heaviest is
// refused.
class EnvelopeRoom {
  public:
    // One bound: `bytes` in all, of which the last `kept` is shared as above and the last
    // `for_newcomers` of that is only for a sender holding nothing.
    struct Bound {
        std::uint64_t bytes = 0;
        std::uint64_t kept = 0;
        std::uint64_t for_newcomers = 0;
    };
    struct Bounds {
        Bound per_recipient;
        Bound in_all;
    };

    // A report is text: sealed, a long one with its structure stays within 64 KiB. A workstation
    // away for the whole 30 days an envelope is kept, sent 100 reports a day by one partner, is
    // owed 188 MiB, within the first three quarters of its 256 MiB that one sender may fill
    // alone. The last 16 MiB, four of the largest messages the server takes, is for partners
    // holding nothing queued for it. In all, 2 GiB: eight such queues full at once, more than a
    // practice has workstations away at a time; its last 64 MiB for senders holding nothing.
    static constexpr Bounds kBounds{
        .per_recipient = {.bytes = std::uint64_t{256} << 20,
                          .kept = std::uint64_t{64} << 20,
                          .for_newcomers = std::uint64_t{16} << 20},
        .in_all = {.bytes = std::uint64_t{2} << 30,
                   .kept = std::uint64_t{512} << 20,
                   .for_newcomers = std::uint64_t{64} << 20},
    };

    // What is queued is read from the store at most once in this long; meanwhile what this room
    // queued is added to what was read. The store answers from sums kept with the rows, one row a
    // sender and recipient, on the database's reader, which sign-ins' reads and an attach's pages
    // share: a client refused in a loop does not take it at every call. An envelope taken
    // meanwhile counts until the next read, which can only refuse a sender a few seconds longer
    // than needed.
    static constexpr std::chrono::seconds kReread{5};

    explicit EnvelopeRoom(
        std::shared_ptr<RelayStore> store, Bounds bounds = kBounds,
        RelayRoom::Now now = [] { return std::chrono::steady_clock::now(); });

    // Queues `sealed` from `from` for `to` if the room has it for this sender: the recipient's
    // bound is weighed before the server's, each counting what the envelope keeps
    // (envelope_cost: its report id and kind as well as its sealed bytes, and its row). Answers
    // whether it was stored (false: the same report and handoff number already waits for `to`).
    std::expected<bool, RelayError> queue(const domain::DeviceId& from, const domain::DeviceId& to,
                                          std::string_view report_id, std::uint32_t handoff_number,
                                          std::string_view kind,
                                          std::span<const std::uint8_t> sealed);

  private:
    struct Known {
        std::vector<QueuedHolding> holdings;
        std::optional<std::chrono::steady_clock::time_point> read_at;
    };

    std::shared_ptr<RelayStore> store_;
    Bounds bounds_;
    RelayRoom::Now now_;
    // What is queued is weighed and the envelope stored under one lock, so two senders cannot
    // both squeeze into the last of the room.
    Guarded<Known> known_;
};

}  // namespace velmarin::app
