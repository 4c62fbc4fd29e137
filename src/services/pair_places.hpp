#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "app/sync/client_network.hpp"
#include "app/sync/fair_share.hpp"

namespace velmarin::services {

// The Pair exchanges a listener holds open, which anybody on the network may start without a
// token. An exchange holds a call thread from the moment its stream opens, and a hello costs
// nothing to send, nor does naming a window: the window id is announced to the whole network.
// So only a joiner that has had its challenge for the open window holds its place firmly, and
// only for the time a person takes to type the code read out; any other exchange keeps its
// place only until another needs it.
// Clients nest: the listener holds /64s (an IPv4 address is its own), a /64 holds addresses, and
// they are weighed by the tally every shared bound uses (app::FairShare). Past the listener's
// bound, the party holding the most exchanges, at the level where it and the newcomer's differ,
// gives up its oldest exchange that is not firm, and where it holds more than the newcomer's party
// would, its oldest firm one; on a tie the newcomer's own address gives way first, and among
// parties holding as many, the one with more exchanges not firm, then the one whose holding
// changed least lately. So a newcomer from an address holding none is refused only while every
// other address holds one firm place. One address holds a few exchanges at most, as a workstation
// pairs one exchange at a time: at that bound its own oldest exchange that is not firm gives way. A
// newcomer finding none that could give way is refused.
class PairPlaces {
  public:
    using Clock = std::chrono::steady_clock;

    // A workstation pairs one exchange at a time; one stale stream beside a retry, and room to
    // spare.
    static constexpr std::size_t kPerAddress = 4;
    // A person reads the code out and the other types it: as long as the exchange may go idle.
    static constexpr std::chrono::seconds kTypingTime{60};

    struct Sizes {
        std::size_t in_all = 0;
        std::size_t per_address = kPerAddress;
        std::chrono::milliseconds typing_time = kTypingTime;
    };

    // A stream's place, given back when destroyed.
    class Place {
      public:
        Place(Place&& other) noexcept;
        Place& operator=(Place&&) = delete;
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place();

        // Its joiner has had its challenge for the open window: the place is firm for the typing
        // time from `now`.
        void challenged(Clock::time_point now = Clock::now());

      private:
        friend class PairPlaces;
        Place(PairPlaces& places, std::uint64_t id) : places_(&places), id_(id) {}

        PairPlaces* places_;
        std::uint64_t id_;
    };

    explicit PairPlaces(Sizes sizes);

    // A place for a new stream from `address`; `end` ends the stream should it have to give its
    // place up, and is called under the lock that the stream's Place takes when it is destroyed,
    // so what it ends is still there.
    std::expected<Place, grpc::Status> arrive(const std::string& address, std::function<void()> end,
                                              Clock::time_point now = Clock::now());

    const Sizes& sizes() const { return sizes_; }

  private:
    struct Stream {
        std::string address;
        std::string network;
        std::optional<Clock::time_point> firm_until;
        std::function<void()> end;
    };
    using Streams = std::map<std::uint64_t, Stream>;
    // An address's exchanges, each by arrival.
    struct Held {
        std::set<std::uint64_t> loose;
        std::set<std::uint64_t> firm;

        std::size_t size() const { return loose.size() + firm.size(); }
    };

    // Under the lock: the stream that gives way to a newcomer from `address`, or none.
    Streams::iterator giving_way(const std::string& address, const std::string& network);
    // Under the lock: exchanges whose typing time has passed by `now` are firm no more.
    void loosen(Clock::time_point now);
    void leave(Streams::iterator stream);
    // What an exchange weighs in the tally: every one as much, and one not firm a little more,
    // so parties holding as many weigh by how many of theirs are not firm.
    int weight_of(const Stream& stream) const { return weight_ + (stream.firm_until ? 0 : 1); }

    const Sizes sizes_;
    // More than any party's count of exchanges not firm.
    const int weight_;
    std::mutex mutex_;
    Streams streams_;  // by arrival, the oldest first
    std::map<std::string, Held, std::less<>> by_address_;
    // Firm exchanges by the end of their typing time.
    std::set<std::pair<Clock::time_point, std::uint64_t>> firm_until_;
    // The exchanges by /64 and address, each weighing weight_of().
    app::FairShare<std::string> shares_{2};
    std::uint64_t next_id_ = 0;
};

using app::network_of;

// A Pair exchange's stream that holds a place.
class PlacedExchange {
  public:
    virtual ~PlacedExchange() = default;
    // Its joiner has had its challenge for the open window.
    virtual void challenged() = 0;
};

// Tells the place of `stream`, when it holds one, that its joiner has had its challenge for the
// open window.
template <class Stream>
void note_challenged(Stream& stream) {
    if (auto* placed = dynamic_cast<PlacedExchange*>(&stream)) {
        placed->challenged();
    }
}

}  // namespace velmarin::services
