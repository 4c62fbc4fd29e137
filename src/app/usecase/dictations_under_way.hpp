#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>

#include "app/sync/named_lock.hpp"

namespace velmarin::app {

// The dictations under way: from the first message of their call to its end, so that dictations
// sent together know of each other before the first of them is decoded; and of those, the ones
// whose audio is still arriving, whose clients (a sidecar's all run beside it) may still be busy
// sending it.
class DictationsUnderWay {
    struct Counts {
        std::uint32_t under_way = 0;
        std::uint32_t arriving = 0;
    };
    struct State {
        Guarded<Counts> counts;
        std::condition_variable arrived;
    };

  public:
    // One dictation, counted while it lives, as arriving until arrived() or its end.
    class Entry {
      public:
        explicit Entry(std::shared_ptr<State> state);
        Entry(Entry&& other) noexcept;
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        Entry& operator=(Entry&&) = delete;
        ~Entry();

        // Its audio is all in.
        void arrived();

      private:
        std::shared_ptr<State> state_;
        bool arriving_ = true;
    };

    [[nodiscard]] Entry enter() const;
    std::uint32_t count() const;

    // Waits until no dictation's audio is still arriving, at most `limit`; whether any was when
    // called.
    bool wait_for_arrivals(std::chrono::milliseconds limit) const;

  private:
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velmarin::app
