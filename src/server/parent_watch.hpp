#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace velmarin::server {

// Watches the process that started this one. Where the kernel offers a pidfd the watch holds the
// process itself, so a pid the system hands to a newcomer after the parent ended cannot pass for
// it; elsewhere the pid is tested with signal 0 once a second.
class ParentWatch {
  public:
    explicit ParentWatch(std::optional<std::uint32_t> pid);
    ~ParentWatch();
    ParentWatch(const ParentWatch&) = delete;
    ParentWatch& operator=(const ParentWatch&) = delete;

    std::optional<std::uint32_t> pid() const { return pid_; }
    // A descriptor that becomes readable when the parent ends; -1 when there is none.
    int fd() const { return pidfd_; }
    // True when the parent was already gone when the watch began (or when the pid cannot name a
    // process at all).
    bool gone_at_start() const { return gone_at_start_; }
    // Whether the parent has gone; tests it now.
    bool gone() const;
    // How long to wait between tests when there is no descriptor to wait on.
    static constexpr std::chrono::seconds kPollPeriod{1};

  private:
    std::optional<std::uint32_t> pid_;
    int pidfd_ = -1;
    bool gone_at_start_ = false;
};

}  // namespace velmarin::server
