#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace velmarin::services {

// Calls refused for want of threads, told to the administrator as one warning a minute at most,
// with the count since the last one: a client that holds the limit and retries at once would
// otherwise fill the log, a line a call, and without any line an administrator sees nothing.
class RefusalLog {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::minutes kPeriod{1};

    enum class Cause {
        WithoutToken,    // callers without a token hold their share of the threads
        OneWorkstation,  // one workstation holds as many calls as it may
        Transport,       // gRPC had no thread for the call ("Server Threadpool Exhausted")
    };

    // Counts a refusal; warns at once when no warning was given within the last minute.
    void note(Cause cause, Clock::time_point now = Clock::now());
    // Warns of the refusals counted since the last warning, once a minute has passed since it.
    void report(Clock::time_point now = Clock::now());

  private:
    void warn_if_due(std::unique_lock<std::mutex>& lock, Clock::time_point now);

    std::mutex mutex_;
    std::optional<Clock::time_point> last_warned_;
    std::array<std::uint64_t, 3> pending_{};
};

}  // namespace velmarin::services
