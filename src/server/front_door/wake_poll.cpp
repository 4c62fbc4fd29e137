/*
 * Pairs an epoll descriptor with an eventfd, so that a write from elsewhere ends a wait.
 */
#include "server/front_door/wake_poll.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velmarin::server {

WakePoll open_wake_poll(std::uint64_t wake_key, const char* what) {
    WakePoll poll{.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC),
                  .wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    if (poll.epoll_fd < 0 || poll.wake_fd < 0) {
        // Saved before the closes, which may overwrite errno.
        const int error = errno;
        ::close(poll.epoll_fd);
        ::close(poll.wake_fd);
        throw std::system_error(error, std::system_category(), what);
    }
    // The key comes back with the event, letting the waiter tell a wake from its other
    // descriptors.
    epoll_event event{.events = EPOLLIN, .data = {.u64 = wake_key}};
    ::epoll_ctl(poll.epoll_fd, EPOLL_CTL_ADD, poll.wake_fd, &event);
    return poll;
}

void wake_poll(int wake_fd) {
    std::uint64_t one = 1;
    // Writes add to the eventfd's counter, so several wakes before a read merge into one.
    [[maybe_unused]] auto written = ::write(wake_fd, &one, sizeof one);
}

}  // namespace velmarin::server
