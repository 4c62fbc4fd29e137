#pragma once

#include <condition_variable>
#include <mutex>
#include <source_location>

#include "tests/app/fakes/limited_wait.hpp"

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

    // Called by the fake inside the call. A gate the test never opens (it failed before) lets the
    // call go after the limit, failing the test, so the thread that made the call can end.
    void pass() {
        std::unique_lock lock(mutex_);
        if (!closed_) {
            return;
        }
        held_ = true;
        changed_.notify_all();
        if (!changed_.wait_for(lock, kFakeWaitLimit, [&] { return !closed_; })) {
            ADD_FAILURE() << "a call was held at a gate that was never opened";
        }
    }

    // Returns once a call is held at the gate; fails the test where it waited after the limit.
    void wait_until_held(std::source_location where = std::source_location::current()) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, kFakeWaitLimit, [&] { return held_; })) {
            lock.unlock();
            waited_in_vain("a call held at the gate", where);
        }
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
