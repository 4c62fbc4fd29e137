#pragma once

#include <chrono>
#include <cstdint>

#include "server/front_door/connection_roster.hpp"

namespace velmarin::server {

// Each connection through a gate holds three descriptors: the client's socket and both ends of the
// socket pair towards the transport. One waiting in the line holds its socket alone.
inline constexpr std::uint64_t kDescriptorsPerConnection = 3;
inline constexpr std::uint64_t kDescriptorsPerWaiting = 1;

// A connection let in is given this to make progress (its handshake, then its first call) before
// it may give way to a newcomer; at most per_second times this many are within it at once.
inline constexpr std::chrono::seconds kTimeToProgress{2};
// The line's longest wait: its bound is its rate times this (Little's law).
inline constexpr std::chrono::seconds kLineWait{4};

// A practice of 50 workstations holds one or two channels each to the main listener, about 100
// connections; a stranger within the threat model holds about 2,000 in any state. The main
// listener holds both beside the 2,048 let in within their time to make progress, which are among
// them: its bound is met only past the threat model. The peer listener, which only workstations
// pairing or paired reach, holds 256 and lets in a quarter of that a second.
inline constexpr ConnectionLimits kMainConnections{
    .in_all = 3072, .per_second = 1024, .waiting = 1024 * int(kLineWait.count())};
inline constexpr ConnectionLimits kPeerConnections{
    .in_all = 256, .per_second = 64, .waiting = 64 * int(kLineWait.count())};

struct ConnectionShares {
    ConnectionLimits main;
    ConnectionLimits peer;
    // Descriptors kept for everything but the connections: the store, the models, the logs, the
    // admin surface, the files of calls under way.
    std::uint64_t reserved = 0;
    // The descriptors left the listeners less than their own bounds.
    bool tight = false;
};

// Fits both listeners' connections and lines under `open_files`, the process's limit on
// descriptors, beside a reserve of a quarter of them (1024 at least, half at most). When they do
// not fit, both listeners shrink alike, each letting in at most half its bound within the time to
// make progress, its line holding its rate for the line's longest wait.
ConnectionShares connection_shares(std::uint64_t open_files);

// The process's soft limit on open descriptors (which the server raised to the hard one at start).
std::uint64_t open_file_limit();

}  // namespace velmarin::server
