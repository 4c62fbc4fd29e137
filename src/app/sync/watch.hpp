#pragma once

#include <condition_variable>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "app/sync/named_lock.hpp"

namespace velmarin::app {

// A single value that one writer replaces and any number of readers follow. Every replacement
// bumps the version and wakes every waiting reader; a reader that falls behind sees only the
// latest value, never the ones in between.
template <typename T>
class Watch {
  public:
    struct Seen {
        T value;
        std::uint64_t version;
    };

    explicit Watch(T initial) : state_(State{std::move(initial), 0, false}) {}

    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Replaces the value, wakes every reader and hands back the value it replaced.
    T publish(T value) {
        std::optional<T> old;
        {
            auto guard = lock_or_recover(state_, kName);
            old.emplace(std::exchange(guard->value, std::move(value)));
            ++guard->version;
        }
        changed_.notify_all();
        return std::move(*old);
    }

    // The value now and its version.
    Seen current() const {
        auto guard = lock_or_recover(state_, kName);
        return Seen{guard->value, guard->version};
    }

    // Waits until the version is past `seen_version` and answers the latest value; nothing when
    // the watch is closed with no newer value, or when `stop` is requested first.
    std::optional<Seen> changed(std::uint64_t seen_version, std::stop_token stop = {}) const {
        auto guard = lock_or_recover(state_, kName);
        changed_.wait(guard.lock(), stop,
                      [&] { return guard->closed || guard->version > seen_version; });
        if (guard->version <= seen_version) {
            return std::nullopt;
        }
        return Seen{guard->value, guard->version};
    }

    // The writer is gone: readers waiting for a change are woken and answered nothing.
    void close() {
        lock_or_recover(state_, kName)->closed = true;
        changed_.notify_all();
    }

  private:
    static constexpr std::string_view kName = "a watched value";

    struct State {
        T value;
        std::uint64_t version = 0;
        bool closed = false;
    };

    mutable Guarded<State> state_;
    mutable std::condition_variable_any changed_;
};

}  // namespace velmarin::app
