#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "app/sync/named_lock.hpp"

namespace velmarin::app {

// A first-in-first-out channel of bounded capacity. Writers wait while it is full, readers while
// it is empty. Closing it refuses further writes and wakes everyone; readers still take what was
// queued before, then learn that it is closed.
template <typename T>
class BoundedQueue {
  public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Waits for room; false (and the value dropped) when the queue is closed or `stop` is
    // requested first.
    bool push(T value, std::stop_token stop = {}) {
        auto guard = lock_or_recover(state_, kName);
        if (!room_.wait(guard.lock(), stop,
                        [&] { return guard->closed || guard->items.size() < capacity_; })) {
            return false;
        }
        if (guard->closed) {
            return false;
        }
        guard->items.push_back(std::move(value));
        guard.lock().unlock();
        items_.notify_one();
        return true;
    }

    // False at once when the queue is full or closed.
    bool try_push(T value) {
        auto guard = lock_or_recover(state_, kName);
        if (guard->closed || guard->items.size() >= capacity_) {
            return false;
        }
        guard->items.push_back(std::move(value));
        guard.lock().unlock();
        items_.notify_one();
        return true;
    }

    // The oldest value; nothing once the queue is closed and empty, or when `stop` is requested
    // first.
    std::optional<T> pop(std::stop_token stop = {}) {
        auto guard = lock_or_recover(state_, kName);
        if (!items_.wait(guard.lock(), stop,
                         [&] { return guard->closed || !guard->items.empty(); })) {
            return std::nullopt;
        }
        return take(guard);
    }

    // As pop, giving up at `deadline` as well.
    template <typename Clock, typename Duration>
    std::optional<T> pop_until(std::chrono::time_point<Clock, Duration> deadline,
                               std::stop_token stop = {}) {
        auto guard = lock_or_recover(state_, kName);
        items_.wait_until(guard.lock(), stop, deadline,
                          [&] { return guard->closed || !guard->items.empty(); });
        return take(guard);
    }

    // The oldest value if one is queued.
    std::optional<T> try_pop() {
        auto guard = lock_or_recover(state_, kName);
        return take(guard);
    }

    void close() {
        lock_or_recover(state_, kName)->closed = true;
        items_.notify_all();
        room_.notify_all();
    }

    bool closed() const { return lock_or_recover(state_, kName)->closed; }
    std::size_t size() const { return lock_or_recover(state_, kName)->items.size(); }
    std::size_t capacity() const { return capacity_; }

  private:
    static constexpr std::string_view kName = "a bounded queue";

    struct State {
        std::deque<T> items;
        bool closed = false;
    };

    std::optional<T> take(RecoverGuard<State>& guard) {
        if (guard->items.empty()) {
            return std::nullopt;
        }
        T value = std::move(guard->items.front());
        guard->items.pop_front();
        guard.lock().unlock();
        room_.notify_one();
        return value;
    }

    const std::size_t capacity_;
    mutable Guarded<State> state_;
    std::condition_variable_any items_;
    std::condition_variable_any room_;
};

}  // namespace velmarin::app
