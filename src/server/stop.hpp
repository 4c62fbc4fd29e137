#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "server/parent_watch.hpp"
#include "server/stop_requests.hpp"

namespace velmarin::server {

inline constexpr std::chrono::nanoseconds kDefaultDrainWindow = std::chrono::seconds(5);

struct StopReason {
    enum class Kind { Interrupted, Terminated, ParentGone, Requested, ServiceManager };
    Kind kind;
    std::uint32_t pid = 0;              // ParentGone
    std::chrono::nanoseconds window{};  // Requested
};

// SIGINT and SIGTERM turned into bytes on a pipe the stop race polls. Handlers, not a blocked
// signal mask: a mask would be inherited by every child process the server starts.
class StopSignals {
  public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    int fd() const { return read_fd_; }
    bool interrupt_failed() const { return interrupt_failed_; }
    // Reads one delivered signal; 0 when none waits.
    int take();

  private:
    int read_fd_ = -1;
    bool interrupt_failed_ = false;
};

// Waits for the first stop source. Sources found ready together are looked at from a random
// starting point, so none is preferred.
StopReason first_stop_reason(StopSignals& signals, const ParentWatch& parent,
                             StopRequests& requests, std::stop_token service_stop);

// Logs the reason, runs `drain` (the scheduler stops admitting), cancels `stop` and gives the
// drain window the serving loop waits for.
std::chrono::nanoseconds stop_signal(const StopReason& reason, std::stop_source& stop,
                                     const std::function<void()>& drain);

}  // namespace velmarin::server
