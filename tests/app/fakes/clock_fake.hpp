/*
 * Hands out a stored time instead of the system's, under a mutex so that a test can move it while
 * other threads read it. The default start is a fixed midnight, which keeps results independent of
 * the day the tests run.
 */
#pragma once

#include <chrono>
#include <mutex>

#include "app/port/clock.hpp"

namespace velmarin::app::testing {

// A wall clock that moves only when a test moves it, forwards or back.
class FakeClock final : public Clock {
  public:
    using Time = std::chrono::system_clock::time_point;

    explicit FakeClock(Time start = std::chrono::sys_days{std::chrono::year{2026} /
                                                          std::chrono::month{3} /
                                                          std::chrono::day{2}})
        : now_(start) {}

    Time now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void set(Time now) {
        std::lock_guard lock(mutex_);
        now_ = now;
    }
    template <typename Rep, typename Period>
    void advance(std::chrono::duration<Rep, Period> by) {
        std::lock_guard lock(mutex_);
        // A negative duration moves the clock back; any part finer than the clock's tick is cut
        // off towards zero.
        now_ += std::chrono::duration_cast<Time::duration>(by);
    }

  private:
    mutable std::mutex mutex_;
    Time now_;
};

}  // namespace velmarin::app::testing
