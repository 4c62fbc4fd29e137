#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

#include "server/front_door/socket_address.hpp"
#include "server/front_door/token_bucket.hpp"

namespace velmarin::server {

// The rates at which the clients of a listener open new connections, each of which costs the gate
// a TLS handshake (its dearest work) before anything else: every address, /64 and the listener
// have one whatever they did before, and the clients whose connections the gate closed lately for
// flooding it or breaking the protocol a much lower one for a while, so that a client closed for
// flooding cannot come straight back on as many new connections as it is closed on. A standing
// address (a party's whose token stands there, PartyStanding) is held to its own rate without a
// fault only: never to the /64's or the listener's that strangers elsewhere spend, nor to the
// lower one a stranger's fault there earned (the fault is the stranger's; a fault of the party's
// own ends its standing there).
class FloodedClients {
  public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        // New connections from one address after a fault, at once and each second more: a
        // workstation on the same address (behind the same router, or a program on a sidecar's
        // machine) that reconnects now and then is let in, a client that comes back as fast as
        // it is closed is not.
        int burst = 8;
        int per_second = 2;
        // From one /64 after a fault, whose host may take any of its addresses.
        int net64_burst = 32;
        int net64_per_second = 8;
        // How long after its last such close an address or /64 is remembered.
        std::chrono::seconds memory{60};
        // Addresses and /64s remembered at most: beyond them the oldest memory goes.
        std::size_t most = 4096;
        // New connections from one address, one /64 and the whole listener, without any fault:
        // a practice of 50 workstations on one router starting together is within the address's
        // burst. An address's and a /64's rates are shares of the listener's among those waiting
        // their turn (ConnectionTurns), never a cap on one waiting alone. The listener's rate is
        // the rate the line of waiting connections is served at: its bound of 4,096 in the 4 s
        // that anyone waits at most. Strangers' handshakes at that rate take at most a third of
        // the handshake worker's processor (bench/handshake: 250 to 320 us for the server's side
        // of a whole handshake), and each costs the gate's thread a close besides.
        int any_burst = 128;
        int any_per_second = 32;
        int any_net64_burst = 256;
        int any_net64_per_second = 64;
        int listener_burst = 512;
        int listener_per_second = 1024;
        // Addresses and /64s whose rates without a fault are kept at most; a whole one is
        // forgotten first.
        std::size_t most_rates = 8192;
    };

    FloodedClients() : FloodedClients(Limits{}) {}
    explicit FloodedClients(Limits limits);

    // A connection of `peer` was closed for flooding.
    void flooded(const SocketAddress& peer, Clock::time_point now);
    // Which rate of `peer`'s a new connection now would pass, the first from its own: its
    // address's, its /64's, the listener's; `standing`: its address is a standing address.
    enum class Spent { None, Address, Net64, Listener };
    Spent spent(const SocketAddress& peer, bool standing, Clock::time_point now);
    // Whether `peer` may open a new connection now.
    bool may_connect(const SocketAddress& peer, bool standing, Clock::time_point now) {
        return spent(peer, standing, now) == Spent::None;
    }
    // A connection of `peer` waiting its turn in the line would open now: by its party's share
    // (its rates, as spent() says), or `by_line`, at the listener's rate alone, which serves the
    // line, standing address or not. Spent::None when it may, and then its openings are taken
    // (what is left of them); else the rate spent.
    Spent open_waiting(const SocketAddress& peer, bool standing, bool by_line,
                       Clock::time_point now);
    // `peer` opened a new connection: one of each of its rates' openings is taken (what is left
    // of them).
    void connected(const SocketAddress& peer, bool standing, Clock::time_point now);
    // Forgets the rates that have come back whole.
    void forget_whole(Clock::time_point now);

  private:
    // An address's or a /64's memory of a fault.
    struct Fault {
        TokenBucket connects;
        Clock::time_point until;
    };
    void remember(const std::string& key, int burst, int per_second, Clock::time_point now);
    void forget_old(Clock::time_point now);
    // The rate of an address or /64 remembered for a fault; none when it is not, or no longer.
    TokenBucket* flooded_rate(const std::string& key, Clock::time_point now);
    TokenBucket& any_rate(const std::string& key, int burst, int per_second, Clock::time_point now);

    Limits limits_;
    std::unordered_map<std::string, Fault> faults_;
    std::unordered_map<std::string, TokenBucket> rates_;
    TokenBucket listener_;
};

}  // namespace velmarin::server
