#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmarin::fakes {

// The calls that several fakes received, in the order they arrived, so that a test can check
// the order across ports. Safe from any thread; a test waits on a condition instead of sleeping.
class CallLog {
  public:
    void add(std::string call) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        }
        changed_.notify_all();
    }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // The calls that start with the prefix, e.g. "load ".
    std::vector<std::string> calls_starting(std::string_view prefix) const {
        std::vector<std::string> found;
        for (const auto& call : calls()) {
            if (call.starts_with(prefix)) {
                found.push_back(call);
            }
        }
        return found;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

    // Blocks until the call has been logged at least `times` times in all.
    void wait_for(std::string_view call, std::size_t times = 1) const {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
            return static_cast<std::size_t>(std::ranges::count(calls_, call)) >= times;
        });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> calls_;
};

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

}  // namespace velmarin::fakes
