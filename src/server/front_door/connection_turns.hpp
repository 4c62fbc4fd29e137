#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/front_door/flooded_clients.hpp"
#include "server/front_door/line_tally.hpp"

namespace velmarin::server {

// The line of new connections that came faster than their client's rates of new connections
// (FloodedClients), or while others waited: accepted, and holding nothing but their descriptor
// until their turn (no TLS, no transport). One queue, one rule, one promise in seconds:
// - Everyone is let in within `within`, whatever the spread of those waiting over addresses, /64s
//   and NAT addresses. The line holds `in_all` and is served at the gate's rate of new
//   connections, `per_second`: by Little's law the last of a full line waits in_all / per_second,
//   which the limits keep within `within`. Whenever the line has no more time to spare, the
//   connection waiting longest takes the turn, whatever its party's rate or fault: with every
//   connection now waiting let in oldest first at the line's rate, one of them would reach
//   `within` were another to go first. So no connection ever waits past `within` (and a round).
// - Otherwise turns go by /64, then address, each served least lately first; a party that comes
//   to wait with nothing waiting, and holding nothing past the line either, comes as a newcomer
//   and goes first (a sparse flow before busy ones); one whose last turns' connections are still
//   held past the line (a stranger's handshakes) goes behind the others. Within an address, in the
//   order they came, each reopened connection going to the back.
// - A rate is a share, not a cap: an address's, a /64's or a faulted client's rate spent sets its
//   party aside while parties within theirs wait; once none does, the parties set aside are served
//   by turns at the line's rate. A party alone in the line is served at the line's rate.
// - Connections from a standing address of a party go by turns beside the strangers' (the line's
//   first level): held to their address's rate only, they go on when the line's rate for strangers
//   is spent.
// - Past the bound of all, the heaviest gives way: the /64 holding the most, within it the address
//   holding the most, an address weighed with what its strangers hold past the line too; within
//   the address a connection its first request showed to be a stranger's, else its newest, so
//   that a loop reconnecting at any pace takes its own places. A newcomer from a /64 or an
//   address holding nothing always gets a place.
// Both orders are read from one tally of those waiting (LineTally).
// A connection closed here that the gate has spoken HTTP/2 to (a plain one) is told why with a
// GOAWAY and lingers; over TLS nothing can be said before the handshake it waits for.
class ConnectionTurns {
  public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        // All the connections waiting, at most.
        int in_all = 4096;
        // The rate the line is served at, new connections a second: the gate's rate of new
        // connections from strangers. A full line is let in within in_all / per_second.
        int per_second = 1024;
        // The longest anyone waits.
        std::chrono::milliseconds within{4'000};
        // Let in by one call of turns() at most: each is the start of a TLS session handed to the
        // handshake worker, so the gate's thread serves the line's rate in pieces of a bounded
        // time (it calls every 20 ms while connections wait).
        std::size_t per_round = 96;
        // A connection still waiting then is closed: only a gate that cannot keep the line's
        // rate (a processor taken by others) lets one wait so long. A gRPC client's own connect
        // gives up after 20 s.
        std::chrono::milliseconds longest{10'000};
    };

    using Waiting = WaitingConnection;

    // What an address holds besides its connections waiting; nothing, when not given.
    using HeldElsewhere = std::function<int(const std::string& address)>;
    // Takes a connection closed here for `why`, its descriptor with it: told why with a GOAWAY
    // and its write side shut where it could be told (`spoke`), so that it lingers until its
    // client has read it. When not given, what its client sent is dropped and it is closed.
    using Closes = std::function<void(Waiting closed, std::string_view why)>;

    // What a turn asks of the rates: `Own`, its party's share (its address's, its /64's, the
    // listener's; a standing address's own alone); `Line`, the line's rate alone, for a turn that
    // goes to it whatever its party's share.
    enum class Share { Own, Line };
    // Whether a waiting connection may open now (and took the opening), or which rate is spent:
    // its address's or its /64's, whose others wait for the next round; the line's, which sets
    // aside every connection of its kind (strangers', or standing addresses'); or the round's
    // count, which ends the round.
    enum class Opening { Open, AddressSpent, NetworkSpent, LineSpent, RoundFull };
    using Opens = std::function<Opening(const Waiting& waiting, Share share)>;
    // What `rates` say of a waiting connection's opening, taken when it may.
    static Opening open_by(FloodedClients& rates, const Waiting& waiting, Share share,
                           bool standing, Clock::time_point now);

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
    // Takes out those whose turn comes now, by the turns above, each let in when `opens` says so,
    // `per_round` at most and `places` at most: the line lets in only as fast as the listener can
    // give places, the rest wait. Their descriptors are the caller's from now.
    std::vector<Waiting> turns(Clock::time_point now, std::size_t places, const Opens& opens);
    // How long the line may let others go first: let in oldest first at the line's rate from
    // `now`, the one that would come closest to `within` reaches it after this. Turns go oldest
    // first once none is left.
    Clock::duration time_to_spare(Clock::time_point now) const;
    // Closes those that waited too long; how many.
    int expired(Clock::time_point now);

    // What `address` holds besides changed.
    void reweigh(const std::string& address);

    bool empty() const { return tally_.empty(); }
    std::size_t size() const { return tally_.size(); }
    // Whether a connection of `address` waits: a new one of it goes behind.
    bool waits_at(const std::string& address) const { return tally_.holds_address(address); }

  private:
    void close_waiting(Waiting waiting, std::string_view why);

    Limits limits_;
    HeldElsewhere held_elsewhere_;
    Closes closes_;
    HeldElsewhere network_held_;
    // Who waits, where, who goes first and who gives way.
    LineTally tally_;
};

}  // namespace velmarin::server
