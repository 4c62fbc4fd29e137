#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "services/session_service.hpp"

namespace velmarin::server {

// Room for one requested drain window, from the Session service's Shutdown to the stop logic.
// Its descriptor becomes readable while a window waits, so the stop race can poll it.
class StopRequests final : public services::ShutdownRequests {
  public:
    StopRequests();
    ~StopRequests() override;
    StopRequests(const StopRequests&) = delete;
    StopRequests& operator=(const StopRequests&) = delete;

    bool has_room() override;
    // Offers a window without waiting; false when one already waits or nobody receives any more.
    bool try_send(std::chrono::nanoseconds window) override;
    std::optional<std::chrono::nanoseconds> try_receive();
    void close();
    int fd() const { return fd_; }

  private:
    std::mutex mutex_;
    std::optional<std::chrono::nanoseconds> waiting_;
    bool closed_ = false;
    int fd_;
};

}  // namespace velmarin::server
