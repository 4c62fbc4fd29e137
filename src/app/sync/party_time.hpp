#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmarin::app {

// The time a shared thread spent on each party's behalf, to measure who it works for (a
// benchmark reads it; nothing is decided by it). At most kParties are named; past them the time
// counts for "other parties", so a flood of addresses cannot grow it.
class PartyTime {
  public:
    static constexpr std::size_t kParties = 4096;
    static constexpr std::string_view kOthers = "other parties";

    void add(std::string_view party, std::chrono::nanoseconds spent);

    struct Share {
        std::string party;
        std::chrono::nanoseconds spent;
    };
    // The `most` parties the most time went to, the most first.
    std::vector<Share> heaviest(std::size_t most) const;
    std::chrono::nanoseconds total() const;
    // One line: the total, then each of the `most` heaviest with its time and share of the total.
    std::string summary(std::size_t most) const;

  private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::chrono::nanoseconds> spent_;
    std::chrono::nanoseconds total_{0};
};

// The processor time of the calling thread from its making to its end, added to `time` for
// `party`; nothing without a tally.
class ThreadTimeFor {
  public:
    ThreadTimeFor(PartyTime* time, std::string_view party);
    ~ThreadTimeFor();
    ThreadTimeFor(const ThreadTimeFor&) = delete;
    ThreadTimeFor& operator=(const ThreadTimeFor&) = delete;

  private:
    PartyTime* time_;
    std::string party_;
    std::chrono::nanoseconds began_{0};
};

}  // namespace velmarin::app
