#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/sync/fair_share.hpp"
#include "app/sync/turn_order.hpp"
#include "server/front_door/socket_address.hpp"

namespace velmarin::server {

// The line of new connections that came faster than their client's rates of new connections
// (FloodedClients), or while others waited: accepted, and holding nothing but their descriptor
// until their turn (no TLS, no transport). One queue, one rule:
// - Everyone waits: a connection holds its place until its turn, its client leaves, or it has
//   waited `longest`. The bound of all is sized for the whole threat (the gate makes it twice the
//   listener's connections), not for the last pattern measured.
// - Turns go by /64, then address, each served least lately first; a party that comes to wait
//   with nothing waiting, and holding nothing past the line either, comes as a newcomer and goes
//   first (a sparse flow before busy ones); one whose last turns' connections are still held past
//   the line (a stranger's handshakes) goes behind the others.
//   Within an address, in the order they came: a connection that came after N others of its
//   address is let in within N+1 of the address's turns, however fast those others reopen, as
//   each reopened one goes to the back.
// - Newcomers never hold anyone for ever: once the connection waiting longest has waited `aged`,
//   it takes every other turn, the oldest first.
// - Past the bound of all, the heaviest gives way (app::FairShare): the /64 holding the most,
//   within it the address holding the most, an address weighed with what its strangers hold past
//   the line too; within the address a connection its first request showed to be a stranger's,
//   else its newest, so that a loop reconnecting at any pace takes its own places. A newcomer
//   from a /64 or an address holding nothing always gets a place.
// A connection closed here that the gate has spoken HTTP/2 to (a plain one) is told why with a
// GOAWAY and lingers; over TLS nothing can be said before the handshake it waits for.
class ConnectionTurns {
  public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        // All the connections waiting, at most.
        int in_all = 4096;
        // How long a connection waits at most; a gRPC client's own connect gives up after 20 s.
        std::chrono::milliseconds longest{10'000};
        // How long the connection waiting longest waits before it takes every other turn.
        std::chrono::milliseconds aged{2'000};
    };

    struct Waiting {
        std::uint64_t id = 0;
        int fd = -1;
        SocketAddress peer;
        // Its network (SocketAddress::network_key: an IPv4 address, an IPv6 /64) and its address
        // (SocketAddress::address_key), made once.
        std::string network;
        std::string address;
        Clock::time_point since;
        // Its first request carries no token that lets it in.
        bool stranger = false;
        // The gate spoke HTTP/2 to it already (a plain connection, told the server's SETTINGS as
        // it came): closed here, it is told why with a GOAWAY first.
        bool spoke = false;
    };

    // What an address holds besides its connections waiting; nothing, when not given.
    using HeldElsewhere = std::function<int(const std::string& address)>;
    // Takes a connection closed here for `why`, its descriptor with it: told why with a GOAWAY
    // and its write side shut where it could be told (`spoke`), so that it lingers until its
    // client has read it. When not given, what its client sent is dropped and it is closed.
    using Closes = std::function<void(Waiting closed, std::string_view why)>;

    // Whether a waiting connection of `peer` may open now (and took the opening), or which of its
    // rates is spent: its address's or its /64's, whose others wait for the next call, or all
    // (the listener's, or the call's count), which ends the call.
    enum class Opening { Open, AddressSpent, NetworkSpent, AllSpent };
    using Opens = std::function<Opening(const SocketAddress& peer)>;

    // `network_held`: what a /64 holds besides, as `held_elsewhere` says of an address.
    explicit ConnectionTurns(Limits limits, HeldElsewhere held_elsewhere = {}, Closes closes = {},
                             HeldElsewhere network_held = {});
    ~ConnectionTurns();
    ConnectionTurns(const ConnectionTurns&) = delete;
    ConnectionTurns& operator=(const ConnectionTurns&) = delete;

    // `waiting` waits from its `since`, its descriptor held here, unless it is the one to give way
    // (then closed). Its network and address are filled in here. Connections come with growing
    // ids.
    void wait(Waiting waiting);
    Waiting* find(std::uint64_t id);
    // Takes `id` out; its descriptor is the caller's from now.
    std::optional<Waiting> take(std::uint64_t id);
    // Closes `id`, whose client has gone.
    void drop(std::uint64_t id);
    // Takes out those whose turn comes now, by the turns above, each let in when `opens` says so.
    // Their descriptors are the caller's from now.
    std::vector<Waiting> turns(Clock::time_point now, const Opens& opens);
    // Closes those that waited too long; how many.
    int expired(Clock::time_point now);

    // What `address` holds besides changed.
    void reweigh(const std::string& address);

    bool empty() const { return waiting_.empty(); }
    std::size_t size() const { return waiting_.size(); }
    // Whether a connection of `address` waits: a new one of it goes behind.
    bool waits_at(const std::string& address) const { return by_address_.contains(address); }

  private:
    // Takes `id` out of the line and the counts.
    Waiting remove(std::uint64_t id);
    void close_waiting(Waiting waiting, std::string_view why);
    // Who of `address` gives way past the bound, `newcomer` (of that address) among them: a
    // stranger's, else the newest.
    std::uint64_t giving_way_at(const std::string& address, std::uint64_t newcomer) const;
    // The connection waiting longest, once aged, of a party not set aside this call, looked for
    // from `from` on, which is moved past those set aside.
    std::optional<std::uint64_t> aged(Clock::time_point now, std::uint64_t& from) const;

    Limits limits_;
    // By id, so in the order they came.
    std::map<std::uint64_t, Waiting> waiting_;
    // The ids waiting from each address, in the order they came.
    std::unordered_map<std::string, std::deque<std::uint64_t>> by_address_;
    // How many wait from each /64, address and connection, each address (and its /64 with it)
    // weighed with what it holds besides.
    app::FairShare<std::string> held_;
    HeldElsewhere held_elsewhere_;
    Closes closes_;
    HeldElsewhere network_held_;
    // What each address with connections waiting is weighed with besides them.
    struct Besides {
        std::string network;
        int weight = 0;
    };
    std::unordered_map<std::string, Besides> elsewhere_;
    app::TurnOrder turns_;
    // Whether the next turn goes to the connection waiting longest, once aged.
    bool oldest_next_ = false;
    // The /64s and addresses whose rates are spent for the call of turns() under way.
    std::unordered_set<std::string> aside_;
};

}  // namespace velmarin::server
