#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <variant>

#include "app/port/relay.hpp"
#include "app/sync/named_lock.hpp"
#include "domain/errors.hpp"
#include "domain/identity.hpp"

namespace velmarin::app {

// Why the relay will not carry something, in the order the Relay service answers them.
enum class RelayRefusal {
    NotEnrolled,
    NotPaired,
    ToItself,
    TooLarge,
    ShareFull,
    Full,
    RoomShareHeld,
    QueueShareHeld,
    QueueFull,
    QueuedShareHeld,
    QueuedFull
};

// The text a workstation is given for a refusal.
std::string_view to_string(RelayRefusal refusal);
// The same for a delivery to `recipient`: a refusal for its queue alone names it, so a sender
// with several partners away knows whose queue it was.
std::string to_string(RelayRefusal refusal, const domain::DeviceId& recipient);

// A refusal is the relay's decision; a store error is a failure to decide.
using RelayError = std::variant<RelayRefusal, domain::StoreError>;

class RelayRoom;

namespace detail {
// One take still arriving, as the room counts it.
struct ArrivingTake {
    domain::DeviceId sender;
    std::uint64_t announced = 0;
    // What its keys and row will keep (take_keys_cost), counted however its audio is.
    std::uint64_t keys = 0;
    std::uint64_t arrived = 0;
    std::chrono::steady_clock::time_point admitted;
    // Once it fell behind, only what arrived counts for it.
    bool fell_behind = false;
};
}  // namespace detail

// Room held for one take while its bytes arrive. Given back when dropped.
class TakeReservation {
  public:
    TakeReservation(TakeReservation&& other) noexcept;
    TakeReservation& operator=(TakeReservation&&) = delete;
    TakeReservation(const TakeReservation&) = delete;
    TakeReservation& operator=(const TakeReservation&) = delete;
    ~TakeReservation();

    // Counts `bytes` more as arrived, before they are written. An upload that fell behind has
    // only what arrived counted for it, so its new bytes need room of their own: refused when
    // its sender's share or the server's room has none left for them.
    std::expected<void, RelayError> arrive(std::uint64_t bytes);

  private:
    friend class RelayRoom;
    TakeReservation(std::shared_ptr<RelayRoom> room,
                    std::list<detail::ArrivingTake>::iterator upload)
        : room_(std::move(room)), upload_(upload) {}

    std::shared_ptr<RelayRoom> room_;
    std::list<detail::ArrivingTake>::iterator upload_;
};

// The room the relay keeps for audio: takes held and takes still arriving together stay within
// 5 GiB, each counted with what its keys and row keep besides its audio. An arriving take is
// counted at its announced length from the moment it is admitted, so two uploads at once cannot
// both squeeze into the last of the room.
//
// A sender whose partner stays away holds its takes for a week, and nothing the relay accepted is
// ever dropped to make room; so the room is shared before it runs out, not after, and the
// heaviest gives way early. A sender holding some may add a take only while the room left after
// it still lets every sender holding less, and one more yet to come, catch up with what the asker
// then holds; a sender holding nothing is always let in while the take fits. So the more senders
// hold, the less each may (a lone sender stops at half the room, and no take lets a sender holding
// some pass its share, the room over the senders holding and one more); senders that filled the
// room for partners switched off are refused while every pair whose sender holds less still
// sends; and takes already accepted, and the bytes of a take already admitted, never give way.
//
// No workstation may hold the room hostage with uploads it announces and never sends. Two rules
// see to it:
// - One sender's takes still arriving may reserve 1 GiB at most, a fifth of the room (five of the
//   largest takes at once): however many uploads it opens, four fifths stay for the others.
// - An upload keeps its whole reservation only while it keeps pace with the slowest link the
//   relay carries, 16 KiB/s (128 kbit/s), after a first minute's grace. One that falls behind
//   gives back what it has not sent; from then on only what arrived counts for it, and each new
//   message needs room of its own. So a slow link still sends its take while there is room, and
//   an upload held open a byte at a time holds next to nothing after its first minute.
class RelayRoom : public std::enable_shared_from_this<RelayRoom> {
  public:
    static constexpr std::uint64_t kLargestTake = 209'715'200;
    static constexpr std::uint64_t kAudioHeldInAll = 5'368'709'120;
    static constexpr std::uint64_t kShareOfOneSender = 1'073'741'824;
    // Bytes per second.
    static constexpr std::uint64_t kSlowestLink = 16'384;
    static constexpr std::chrono::seconds kGrace{60};

    // The monotonic time the pace is judged by; a seam for tests.
    using Now = std::function<std::chrono::steady_clock::time_point()>;

    explicit RelayRoom(
        std::shared_ptr<RelayStore> store,
        Now now = [] { return std::chrono::steady_clock::now(); });

    // Admits a take of `size` announced bytes under `key` from `sender` and holds room for it
    // until the reservation goes. The sender's own share is checked before the server's room.
    // The room counts what the take will keep: its audio and its keys (take_keys_cost), which
    // count from the start whatever its pace, so a take of no audio costs its keys all the same.
    std::expected<TakeReservation, RelayError> admit(const domain::DeviceId& sender,
                                                     std::uint64_t size, const TakeKey& key);

  private:
    friend class TakeReservation;
    using Arriving = std::list<detail::ArrivingTake>;

    // Whether `more` bytes from `sender` fit its share and the room, beside what is held and
    // what `arriving` reserves; a `new_take` must also leave the room that those holding less
    // need to catch up with it.
    std::expected<void, RelayError> room_for(Arriving& arriving, const domain::DeviceId& sender,
                                             std::uint64_t more, bool new_take) const;

    std::shared_ptr<RelayStore> store_;
    Now now_;
    Guarded<Arriving> arriving_;
};

}  // namespace velmarin::app
