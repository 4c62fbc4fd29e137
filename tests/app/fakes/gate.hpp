#pragma once

#include <condition_variable>
#include <mutex>

namespace velmarin::app::testing {

// Holds a fake's call until the test lets it go, so a test can act while the call is under way.
class Gate {
  public:
    // The next call that passes through the gate stops there.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        held_ = false;
    }

    // Called by the fake inside the call.
    void pass() {
        std::unique_lock lock(mutex_);
        if (!closed_) {
            return;
        }
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !closed_; });
    }

    void wait_until_held() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return held_; });
    }

    void open() {
        {
            std::lock_guard lock(mutex_);
            closed_ = false;
        }
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    bool held_ = false;
};

}  // namespace velmarin::app::testing
