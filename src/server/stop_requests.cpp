/*
 * Keeps at most one drain window in a mutex-guarded slot and mirrors it in an eventfd counter, so
 * a poller wakes once try_send fills the slot and try_receive empties both together.
 */
#include "server/stop_requests.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>
#include <utility>

namespace velmarin::server {

StopRequests::StopRequests() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

StopRequests::~StopRequests() {
    ::close(fd_);
}

bool StopRequests::has_room() {
    std::lock_guard lock(mutex_);
    return !closed_ && !waiting_;
}

bool StopRequests::try_send(std::chrono::nanoseconds window) {
    std::lock_guard lock(mutex_);
    if (closed_ || waiting_) {
        return false;
    }
    waiting_ = window;
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(fd_, &one, sizeof one);
    return true;
}

std::optional<std::chrono::nanoseconds> StopRequests::try_receive() {
    std::lock_guard lock(mutex_);
    std::uint64_t count = 0;
    // Resets the counter so the descriptor stops polling as readable; being non-blocking, it
    // returns at once when nothing was sent.
    [[maybe_unused]] auto read = ::read(fd_, &count, sizeof count);
    return std::exchange(waiting_, std::nullopt);
}

void StopRequests::close() {
    std::lock_guard lock(mutex_);
    // A window already waiting can still be received.
    closed_ = true;
}

}  // namespace velmarin::server
