#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "app/sync/bounded_queue.hpp"

namespace velmarin::app {

namespace detail {
template <typename T>
struct ChannelState {
    explicit ChannelState(std::size_t capacity) : queue(capacity) {}
    BoundedQueue<T> queue;
    Guarded<std::size_t> senders{std::size_t{1}};
};
inline constexpr std::string_view kChannelName = "a channel's senders";
}  // namespace detail

// The sending end of a channel. Copies share the channel; when the last copy is gone, the
// receiver takes what was already sent and then ends. A send learns when the receiver has gone.
template <typename T>
class ChannelSender {
  public:
    explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state)
        : state_(std::move(state)) {}
    ChannelSender(const ChannelSender& other) : state_(other.state_) {
        if (state_) {
            ++*lock_or_recover(state_->senders, detail::kChannelName);
        }
    }
    ChannelSender& operator=(const ChannelSender& other) {
        if (this != &other) {
            *this = ChannelSender(other);
        }
        return *this;
    }
    ChannelSender(ChannelSender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    ChannelSender& operator=(ChannelSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::exchange(other.state_, nullptr);
        }
        return *this;
    }
    ~ChannelSender() { release(); }

    // Waits while the channel is full; false (the value dropped) when the receiver has gone or
    // `stop` is requested first.
    bool send(T value, std::stop_token stop = {}) {
        return state_ && state_->queue.push(std::move(value), stop);
    }

    // Never waits: false (the value dropped) when the channel is full or the receiver has gone.
    bool try_send(T value) { return state_ && state_->queue.try_push(std::move(value)); }

    bool receiver_gone() const { return !state_ || state_->queue.closed(); }

  private:
    void release() noexcept {
        auto state = std::exchange(state_, nullptr);
        if (!state) {
            return;
        }
        bool last = false;
        {
            auto senders = lock_or_recover(state->senders, detail::kChannelName);
            last = --*senders == 0;
        }
        if (last) {
            state->queue.close();
        }
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving end. Dropping it tells every sender that nobody listens any more.
template <typename T>
class ChannelReceiver {
  public:
    explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state)
        : state_(std::move(state)) {}
    ChannelReceiver(ChannelReceiver&& other) noexcept
        : state_(std::exchange(other.state_, nullptr)) {}
    ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::exchange(other.state_, nullptr);
        }
        return *this;
    }
    ChannelReceiver(const ChannelReceiver&) = delete;
    ChannelReceiver& operator=(const ChannelReceiver&) = delete;
    ~ChannelReceiver() { release(); }

    // The next value; nothing once every sender has gone and the channel is drained, or when
    // `stop` is requested first.
    std::optional<T> receive(std::stop_token stop = {}) {
        return state_ ? state_->queue.pop(stop) : std::nullopt;
    }

    // As receive, giving up at `deadline` as well.
    template <typename Clock, typename Duration>
    std::optional<T> receive_until(std::chrono::time_point<Clock, Duration> deadline,
                                   std::stop_token stop = {}) {
        return state_ ? state_->queue.pop_until(deadline, stop) : std::nullopt;
    }

    std::optional<T> try_receive() { return state_ ? state_->queue.try_pop() : std::nullopt; }

    // Every sender has gone; values sent before may still wait to be received.
    bool senders_gone() const {
        return !state_ || *lock_or_recover(state_->senders, detail::kChannelName) == 0;
    }

  private:
    void release() noexcept {
        if (auto state = std::exchange(state_, nullptr)) {
            state->queue.close();
        }
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` values (at least 1).
template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

// A channel whose sends never find it full, for a few signals that must never wait.
template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> unbounded_channel() {
    return channel<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace velmarin::app
