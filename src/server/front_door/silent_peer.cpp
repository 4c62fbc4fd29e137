#include "server/front_door/silent_peer.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace velmarin::server {

namespace {

// The first probe after this much idle time, the next a second later: the second falls at
// kSilentPeer, when the user timeout gives the connection up.
constexpr int kKeepIdleSeconds = 4;
constexpr int kKeepIntervalSeconds = 1;
// Where the kernel knows no user timeout, the one probe unanswered gives up at the same time.
constexpr int kKeepProbes = 1;

}  // namespace

void give_up_when_silent(int fd) {
    const int on = 1;
    const unsigned int user_timeout_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(kSilentPeer).count();
    // A socket that refuses an option still serves; it is merely given up later.
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleSeconds, sizeof kKeepIdleSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalSeconds,
                 sizeof kKeepIntervalSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepProbes, sizeof kKeepProbes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

}  // namespace velmarin::server
