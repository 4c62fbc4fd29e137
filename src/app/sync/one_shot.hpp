#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "app/sync/named_lock.hpp"

namespace velmarin::app {

namespace detail {
template <typename T>
struct OneShotState {
    struct Slot {
        std::optional<T> value;
        bool sender_gone = false;
    };
    Guarded<Slot> slot;
    std::condition_variable_any ready;
};
inline constexpr std::string_view kOneShotName = "a one-shot answer";
}  // namespace detail

// The sending half of a one-shot channel: at most one value. Dropping it without sending tells
// the receiver that no answer will come.
template <typename T>
class OneShotSender {
  public:
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state)
        : state_(std::move(state)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            abandon();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;
    ~OneShotSender() { abandon(); }

    // Hands the value over; false when it was already sent.
    bool send(T value) {
        if (!state_) {
            return false;
        }
        auto state = std::exchange(state_, nullptr);
        {
            auto guard = lock_or_recover(state->slot, detail::kOneShotName);
            guard->value = std::move(value);
            guard->sender_gone = true;
        }
        state->ready.notify_all();
        return true;
    }

  private:
    void abandon() noexcept {
        if (auto state = std::exchange(state_, nullptr)) {
            lock_or_recover(state->slot, detail::kOneShotName)->sender_gone = true;
            state->ready.notify_all();
        }
    }

    std::shared_ptr<detail::OneShotState<T>> state_;
};

// The receiving half: waits for the one value.
template <typename T>
class OneShotReceiver {
  public:
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state)
        : state_(std::move(state)) {}

    // The value; nothing when the sender went without sending, or when `stop` is requested
    // first.
    std::optional<T> receive(std::stop_token stop = {}) {
        auto guard = lock_or_recover(state_->slot, detail::kOneShotName);
        state_->ready.wait(guard.lock(), stop, [&] { return guard->sender_gone; });
        return std::exchange(guard->value, std::nullopt);
    }

    // As receive, giving up after `timeout` as well.
    template <typename Rep, typename Period>
    std::optional<T> receive_for(std::chrono::duration<Rep, Period> timeout,
                                 std::stop_token stop = {}) {
        auto guard = lock_or_recover(state_->slot, detail::kOneShotName);
        state_->ready.wait_for(guard.lock(), stop, timeout, [&] { return guard->sender_gone; });
        return std::exchange(guard->value, std::nullopt);
    }

  private:
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace velmarin::app
