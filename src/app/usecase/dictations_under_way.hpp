#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "app/sync/named_lock.hpp"

namespace velmarin::app {

// The dictations under way: from the first message of their call to its end, so that dictations
// sent together know of each other before the first of them is decoded; and of those, the ones
// whose audio is still arriving, by the party that sends them, whose client (a sidecar's owner
// runs beside it) may still be busy sending it.
class DictationsUnderWay {
    struct Counts {
        std::uint32_t under_way = 0;
        std::map<std::string, std::uint32_t, std::less<>> arriving;
    };
    struct State {
        Guarded<Counts> counts;
        std::condition_variable arrived;
    };

  public:
    // One dictation, counted while it lives, as arriving until arrived() or its end.
    class Entry {
      public:
        Entry(std::shared_ptr<State> state, std::string party);
        Entry(Entry&& other) noexcept;
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        Entry& operator=(Entry&&) = delete;
        ~Entry();

        // Its audio is all in.
        void arrived();

      private:
        std::shared_ptr<State> state_;
        std::string party_;
        bool arriving_ = true;
    };

    // A dictation of the party `party` (a workstation) begins.
    [[nodiscard]] Entry enter(std::string party) const;
    std::uint32_t count() const;

    // Waits until none of the dictations of `party` is still arriving, at most `limit`; whether
    // any was when called. Another party's never hold it up: a workstation sending dictation
    // after dictation always has one arriving.
    bool wait_for_arrivals(std::string_view party, std::chrono::milliseconds limit) const;

  private:
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velmarin::app
