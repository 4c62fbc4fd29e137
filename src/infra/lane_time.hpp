#pragma once

#include <chrono>
#include <cstdint>

namespace velmarin::infra {

// The lanes a party has held lately: the lanes it held, averaged over time with a memory that
// fades with a time constant of kFor, as the processors' load average does over minutes. A party
// whose decode ends while its next job waits has held its lane all along, which the lanes it
// holds at that instant do not show.
class LaneTime {
  public:
    using Clock = std::chrono::steady_clock;
    // A lone decode from nothing counts as a lane only once it has run kFor ln 2 (about 1.4 s),
    // longer than a preview or a short dictation takes; a party sending job after job gets there
    // within its first seconds.
    static constexpr std::chrono::milliseconds kFor{2000};

    // The party held `held` lanes from the last change until `now`, when that number changes.
    void add(std::uint64_t held, Clock::time_point now);
    // The average at `now`, to the nearest whole lane, with `held` lanes held since the last
    // change.
    std::uint64_t lanes(std::uint64_t held, Clock::time_point now) const;

  private:
    double average(std::uint64_t held, Clock::time_point now) const;

    double average_ = 0;
    Clock::time_point at_{};
};

}  // namespace velmarin::infra
