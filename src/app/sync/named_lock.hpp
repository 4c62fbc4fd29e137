#pragma once

#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

namespace velmarin::app {

namespace detail {
// Counts the fault and logs it, naming the lock; called when a marked mutex is acquired.
void report_marked_lock(std::string_view name);
}  // namespace detail

template <typename T>
class RecoverGuard;

// State behind a blocking mutex that remembers a holder that threw while holding it. The state is
// only reachable through lock_or_recover.
template <typename T>
class Guarded {
  public:
    Guarded() = default;
    template <typename... Args>
    explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
    explicit Guarded(T value) : value_(std::move(value)) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

  private:
    friend class RecoverGuard<T>;
    std::mutex mutex_;
    bool marked_ = false;
    T value_{};
};

// The held lock. When it is released while its holder is unwinding from an exception, the mutex
// stays marked for the rest of its life, and every later acquisition reports it again.
template <typename T>
class RecoverGuard {
  public:
    RecoverGuard(Guarded<T>& guarded, std::string_view name)
        : guarded_(&guarded), lock_(guarded.mutex_), exceptions_(std::uncaught_exceptions()) {
        if (guarded_->marked_) {
            detail::report_marked_lock(name);
        }
    }
    ~RecoverGuard() {
        if (guarded_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
            guarded_->marked_ = true;
        }
    }
    RecoverGuard(RecoverGuard&& other) noexcept
        : guarded_(std::exchange(other.guarded_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    RecoverGuard(const RecoverGuard&) = delete;
    RecoverGuard& operator=(const RecoverGuard&) = delete;
    RecoverGuard& operator=(RecoverGuard&&) = delete;

    T& operator*() { return guarded_->value_; }
    T* operator->() { return &guarded_->value_; }
    const T& operator*() const { return guarded_->value_; }
    const T* operator->() const { return &guarded_->value_; }

    // The underlying lock, for waiting on a condition variable while holding the state.
    std::unique_lock<std::mutex>& lock() { return lock_; }

  private:
    Guarded<T>* guarded_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
};

// Takes a named lock. Never fails: a lock left marked by a holder that threw is counted as a
// fault, logged with its name, and handed over with the state as that holder left it.
template <typename T>
[[nodiscard]] RecoverGuard<T> lock_or_recover(Guarded<T>& guarded, std::string_view name) {
    return RecoverGuard<T>(guarded, name);
}

}  // namespace velmarin::app
