#pragma once

#include <chrono>
#include <optional>

namespace velmarin::app {

// The one rule for the memory of a party that gave way past a bound (FairShare): for `lasts`
// after, it asks as one holding one more at its own level, never on its neighbours' behalf.
// Parties holding one each past a bound would otherwise take each other's places for ever, the
// one just turned away taking back the place of the next.
//
// The memory runs from a give-way while none stands, and giving way again while it stands does
// not renew it: a client that retries at a steady pace, turned away again for the weight of its
// own last turn-away, would otherwise be weighed one more for as long as it retries, and kept out
// for good. So it is weighed without the memory one `lasts` after its first give-way at the
// latest, and comes in as any other then; a flood given way again at once is remembered again at
// once.
class GaveWay {
  public:
    using Clock = std::chrono::steady_clock;

    explicit constexpr GaveWay(Clock::duration lasts) : lasts_(lasts) {}

    // Whether a party whose memory began at `since` (none: it has none) weighs one more `now`.
    bool weighs(const std::optional<Clock::time_point>& since, Clock::time_point now) const {
        return since && now - *since < lasts_;
    }
    // The party gave way `now`: its memory begins now, unless one stands.
    void gave_way(std::optional<Clock::time_point>& since, Clock::time_point now) const {
        if (!weighs(since, now)) {
            since = now;
        }
    }
    Clock::duration lasts() const { return lasts_; }

  private:
    Clock::duration lasts_;
};

}  // namespace velmarin::app
