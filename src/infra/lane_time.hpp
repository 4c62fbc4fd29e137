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
    // Longer than one dictation's decode, so a single long decode does not make a share alone.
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
