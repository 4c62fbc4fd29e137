#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/front_door/socket_address.hpp"

namespace velmarin::server {

// New connections that came faster than their client's rate of new connections (FloodedClients):
// accepted, and waiting for their turn before the gate works on them at all (no TLS, no
// transport, nothing but their descriptor). A client past its rate is not refused at accept while
// others of its address take the openings: the openings go by turns, the address let in least
// lately first, and within an address the connection waiting longest.
//
// What waits is bounded, by the heaviest-gives-way rule: past an address's bound, that address's
// oldest gives way; past the bound of all, the oldest of the address holding the most. Within an
// address, connections whose first request showed them to be strangers give way before those that
// have not sent theirs yet, so a flood's connections reopened as fast as they are closed do not
// push out a workstation's one that has just connected.
class ConnectionTurns {
  public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        // Connections waiting from one address: a flood that reopens what is closed gets no
        // more room by opening faster.
        int per_address = 8;
        // All of them, at most (the gate takes at most an eighth of its connections' bound).
        int in_all = 256;
        // How long a connection waits at most; a gRPC client's own connect gives up after 20 s.
        std::chrono::milliseconds longest{10'000};
        // Addresses whose last turn is remembered at most.
        std::size_t most_turns = 4096;
    };

    struct Waiting {
        std::uint64_t id = 0;
        int fd = -1;
        SocketAddress peer;
        // Its address (SocketAddress::address_key), made once.
        std::string address;
        Clock::time_point since;
        // Its first request carries no token that lets it in.
        bool stranger = false;
    };

    explicit ConnectionTurns(Limits limits) : limits_(limits) {}
    ~ConnectionTurns();
    ConnectionTurns(const ConnectionTurns&) = delete;
    ConnectionTurns& operator=(const ConnectionTurns&) = delete;

    // `waiting` waits from now, its descriptor held here; how many gave way for it (closed).
    // Its address is filled in here.
    int wait(Waiting waiting);
    Waiting* find(std::uint64_t id);
    // Takes `id` out; its descriptor is the caller's from now.
    std::optional<Waiting> take(std::uint64_t id);
    // Closes `id`.
    void drop(std::uint64_t id);
    // Takes out those whose turn comes now: in rounds of one for each address, the address let in
    // least lately first, each let in when `opens` says its rates allow it (and took the
    // opening). Their descriptors are the caller's from now.
    std::vector<Waiting> turns(Clock::time_point now,
                               const std::function<bool(const SocketAddress&)>& opens);
    // Closes those that waited too long; how many.
    int expired(Clock::time_point now);

    // The connections of `address` that wait with their first request not read yet, when the
    // address holds as many as it may: what they sent since is worth reading before one gives way.
    std::vector<std::uint64_t> undecided_at_bound(const std::string& address) const;

    bool empty() const { return waiting_.empty(); }
    std::size_t size() const { return waiting_.size(); }

  private:
    // The index of the connection of `address` that gives way first.
    std::size_t first_to_go(const std::string& address) const;
    int held_by(const std::string& address) const;
    void close_at(std::size_t index);
    // Takes the one at `index` out of the vector and the counts.
    Waiting remove_at(std::size_t index);

    Limits limits_;
    // In the order they came; never more than `in_all`.
    std::vector<Waiting> waiting_;
    // How many wait, by address.
    std::unordered_map<std::string, int> held_;
    std::unordered_map<std::string, Clock::time_point> last_turn_;
};

}  // namespace velmarin::server
