#pragma once

#include <cstdint>

#include "server/front_door/connection_roster.hpp"

namespace velmarin::server {

// Each connection through a gate holds three descriptors: the client's socket and both ends of the
// socket pair towards the transport.
inline constexpr std::uint64_t kDescriptorsPerConnection = 3;
// A listener's line of connections waiting their turn holds twice as many as the listener, each
// by its descriptor alone: room for a whole flood's connections to wait rather than be closed.
inline constexpr std::uint64_t kWaitingPerConnection = 2;

// The connections the listeners of this process may hold.
//
// A practice of 50 workstations holds one or two channels each to the main listener, about 100
// connections; a paired workstation holds one or two to a sharing workstation's peer listener.
// Every workstation of a practice on IPv6 shares one /64, and so counts as one network: a network
// may hold 128, the whole practice with room to reconnect. A listener holds twenty times what the
// practice needs, 2048 (the peer listener, which only workstations pairing or paired reach, 256),
// and a newcomer past either bound takes the place of another before it is refused. Until a
// workstation's channel has carried its token it counts as its /64's, and a practice starting at
// once holds more such connections than any /64 of a flood: at 1024, one connection from each of
// 1,000 /64s left the practice's workstations displacing one another while they signed in.
inline constexpr ConnectionLimits kMainConnections{.per_network = 128, .in_all = 2048};
inline constexpr ConnectionLimits kPeerConnections{.per_network = 128, .in_all = 256};

struct ConnectionShares {
    ConnectionLimits main;
    ConnectionLimits peer;
    // Descriptors kept for everything but the connections: the store, the models, the logs, the
    // admin surface, the files of calls under way.
    std::uint64_t reserved = 0;
    // The descriptors left the listeners less than their own bounds.
    bool tight = false;
};

// Fits both listeners' bounds under `open_files`, the process's limit on descriptors, beside a
// reserve of a quarter of them (1024 at least, half at most); when they do not fit, both shrink
// alike.
ConnectionShares connection_shares(std::uint64_t open_files);

// The process's soft limit on open descriptors (which the server raised to the hard one at start).
std::uint64_t open_file_limit();

}  // namespace velmarin::server
