#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

#include "server/front_door/socket_address.hpp"
#include "server/front_door/token_bucket.hpp"

namespace velmarin::server {

// The clients whose connections the gate closed lately for flooding it or breaking the protocol,
// by address and by /64: for a while each may open new connections at a bounded rate only. A TLS
// handshake is the gate's dearest work, and a client closed for flooding could otherwise come
// straight back on as many new connections as it is closed on. A client never closed for flooding
// is never slowed, however often it reconnects.
class FloodedClients {
  public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        // New connections from one address, at once and each second more: a workstation on the
        // same address (behind the same router, or a program on a sidecar's machine) that
        // reconnects now and then is let in, a client that comes back as fast as it is closed is
        // not.
        int burst = 8;
        int per_second = 2;
        // From one /64, whose host may take any of its addresses.
        int net64_burst = 32;
        int net64_per_second = 8;
        // How long after its last such close a client is remembered.
        std::chrono::seconds memory{60};
        // Clients remembered at most: beyond them the oldest memory goes.
        std::size_t most = 4096;
    };

    FloodedClients() : FloodedClients(Limits{}) {}
    explicit FloodedClients(Limits limits) : limits_(limits) {}

    // A connection of `peer` was closed for flooding.
    void flooded(const SocketAddress& peer, Clock::time_point now);
    // Whether `peer` may open a new connection now; one of its client's openings is taken.
    bool may_connect(const SocketAddress& peer, Clock::time_point now);

  private:
    struct Client {
        TokenBucket connects;
        Clock::time_point until;
    };
    void remember(const std::string& key, int burst, int per_second, Clock::time_point now);
    void forget_old(Clock::time_point now);

    Limits limits_;
    std::unordered_map<std::string, Client> clients_;
};

}  // namespace velmarin::server
