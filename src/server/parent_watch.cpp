/*
 * Tells whether a given process has ended. The constructor tries for a pidfd and settles
 * `gone_at_start_`; `gone()` then polls that descriptor or, without one, sends signal 0. With no
 * pid the answer is always false.
 */
#include "server/parent_watch.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace velmarin::server {

namespace {

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

bool alive_by_signal(pid_t pid) {
    // EPERM means the process exists but may not be signalled, so it counts as alive.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

ParentWatch::ParentWatch(std::optional<std::uint32_t> pid) : pid_(pid) {
    if (!pid_) {
        return;
    }
    // Beyond pid_t no process can exist; cast, such a value would name a process group.
    if (*pid_ == 0 || *pid_ > std::uint32_t(INT_MAX)) {
        gone_at_start_ = true;
        return;
    }
    pidfd_ = open_pidfd(pid_t(*pid_));
    if (pidfd_ < 0) {
        // ESRCH settles it; another error, such as ENOSYS, only means no pidfd, so the signal test
        // decides.
        gone_at_start_ = errno == ESRCH || !alive_by_signal(pid_t(*pid_));
        return;
    }
    gone_at_start_ = gone();
}

ParentWatch::~ParentWatch() {
    if (pidfd_ >= 0) {
        ::close(pidfd_);
    }
}

bool ParentWatch::gone() const {
    if (!pid_) {
        return false;
    }
    if (gone_at_start_) {
        return true;
    }
    if (pidfd_ >= 0) {
        // A zero timeout makes this a test that does not block.
        pollfd entry{pidfd_, POLLIN, 0};
        return ::poll(&entry, 1, 0) > 0;
    }
    return !alive_by_signal(pid_t(*pid_));
}

}  // namespace velmarin::server
