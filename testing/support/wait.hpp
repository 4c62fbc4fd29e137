#pragma once

// Waiting in tests: for the event itself, never for a fixed time, and with a limit so generous that
// reaching it means the event is not coming (a loaded two-processor machine included). A wait that
// reaches its limit fails the test aloud instead of hanging it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>

namespace velmarin::testing {

// How long a test waits for something that should happen at once.
inline constexpr std::chrono::seconds kEventLimit{30};

// Asks `ready` until it answers true or `limit` has passed; whether it answered true. For what
// gives no notice of its own (a file appearing, a row written, a count reached). Test it with
// ASSERT_TRUE so that reaching the limit fails the test.
template <class Ready>
[[nodiscard]] bool wait_until(Ready&& ready, std::chrono::milliseconds limit = kEventLimit,
                              std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return ready();
        }
        std::this_thread::sleep_for(step);
    }
    return true;
}

// Something one thread waits for and another makes happen, once or counted.
class Event {
  public:
    void notify() {
        {
            std::lock_guard lock(mutex_);
            ++count_;
        }
        changed_.notify_all();
    }

    // Whether it has happened at least `times` times within `limit`.
    [[nodiscard]] bool wait(std::chrono::milliseconds limit = kEventLimit,
                            std::uint64_t times = 1) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return count_ >= times; });
    }

    std::uint64_t count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t count_ = 0;
};

// The seed of a test that picks moments or inputs at random: VELMARIN_TEST_SEED when set, else a
// fresh one. Either way it is printed, so a failure can be replayed with the same seed.
inline std::uint64_t test_seed(const char* what) {
    std::uint64_t seed = 0;
    if (const char* given = std::getenv("VELMARIN_TEST_SEED"); given != nullptr && *given != '\0') {
        seed = std::stoull(given);
    } else {
        seed = (static_cast<std::uint64_t>(std::random_device{}()) << 32) | std::random_device{}();
    }
    std::cerr << what << ": seed " << seed << " (VELMARIN_TEST_SEED=" << seed << " replays it)\n";
    return seed;
}

}  // namespace velmarin::testing
