#pragma once

#include <cstdint>

namespace velmarin::server {

// An epoll descriptor and an eventfd it watches under `wake_key`: a thread waits on the one and is
// woken through the other.
struct WakePoll {
    int epoll_fd = -1;
    int wake_fd = -1;
};
// Throws, naming `what`, when either descriptor cannot be had; neither is then left open.
WakePoll open_wake_poll(std::uint64_t wake_key, const char* what);
// Wakes the thread waiting on the poll whose eventfd is `wake_fd`.
void wake_poll(int wake_fd);

}  // namespace velmarin::server
