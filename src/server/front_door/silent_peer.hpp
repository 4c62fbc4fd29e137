#pragma once

#include <chrono>

namespace velmarin::server {

// How long a client's connection may go without a sign of life before it is given up: nothing it
// was sent acknowledged, no answer to a keep-alive probe, or nothing of what waits for it taken.
// A workstation whose laptop was closed or whose cable was pulled sends no FIN; without this its
// attach would stand, and its partners' deliveries wait on it, for the kernel's 15 minutes. A
// sender delivering five reports a second to a partner gone silent holds at most this many
// seconds of them, 25 of its 32 calls, so its dictations keep their places.
inline constexpr std::chrono::seconds kSilentPeer{5};

// Has the kernel give up `fd`, an accepted client socket, once its peer has been silent for
// kSilentPeer: data unacknowledged that long (TCP_USER_TIMEOUT, a window kept shut included), or,
// on an idle connection, a keep-alive probe sent after 4 s and another a second later, neither
// answered. A live idle client costs a probe and its answer every 4 s, sent and answered by the
// two kernels alone; the gRPC layer's own pings stay off. The gate then meets the error on its
// next read or write and ends the connection, and with it every call on it.
void give_up_when_silent(int fd);

}  // namespace velmarin::server
