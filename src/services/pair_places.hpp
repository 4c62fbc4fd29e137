#pragma once

#include <grpcpp/support/status.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace velmarin::services {

// The Pair exchanges a listener holds open, which anybody on the network may start without a
// token. An exchange holds a call thread from the moment its stream opens, but a joiner sends its
// hello at once: until its hello has come, a stream keeps its place only until another needs it.
// One address holds a few exchanges at most, as a workstation pairs one exchange at a time. Past
// either bound the newcomer takes the place of the oldest stream that never sent a hello: its own
// address's at the address's bound; at the listener's, one of the address holding the most, the
// newcomer's own on a tie, so the one asking with less never gives way. An exchange past its
// hello keeps its place for as long as the service lets it run; a newcomer finding none that
// could give way is refused.
class PairPlaces {
  public:
    // A workstation pairs one exchange at a time; one stale stream beside a retry, and room to
    // spare.
    static constexpr std::size_t kPerAddress = 4;

    struct Sizes {
        std::size_t in_all = 0;
        std::size_t per_address = kPerAddress;
    };

    // A stream's place, given back when destroyed.
    class Place {
      public:
        Place(Place&& other) noexcept;
        Place& operator=(Place&&) = delete;
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place();

        // Its hello has come: the place is its own from now on.
        void hello();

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
    std::expected<Place, grpc::Status> arrive(const std::string& address,
                                              std::function<void()> end);

    const Sizes& sizes() const { return sizes_; }

  private:
    struct Stream {
        std::string address;
        bool said_hello = false;
        std::function<void()> end;
    };

    // Under the lock: the stream that gives way to a newcomer from `address`, or none.
    std::map<std::uint64_t, Stream>::iterator giving_way(const std::string& address,
                                                         std::size_t held_here);
    void leave(std::map<std::uint64_t, Stream>::iterator stream);

    const Sizes sizes_;
    std::mutex mutex_;
    std::map<std::uint64_t, Stream> streams_;  // by arrival, the oldest first
    std::map<std::string, std::size_t, std::less<>> per_address_;
    std::uint64_t next_id_ = 0;
};

}  // namespace velmarin::services
