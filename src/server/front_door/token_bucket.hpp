#pragma once

#include <chrono>

namespace velmarin::server {

// So many events at once, and so many more each second: the bucket fills back at its rate up to
// its burst, and an event takes one token.
class TokenBucket {
  public:
    using Clock = std::chrono::steady_clock;

    TokenBucket(int burst, int per_second, Clock::time_point now);
    // Takes one token; false when none was left.
    bool take(Clock::time_point now);
    // Takes `amount` tokens, into debt if so many are not left: a debt is paid back at the rate
    // before a token is left again. False when the bucket is in debt after it.
    bool draw(double amount, Clock::time_point now);
    // Gives back one token taken, as if it had not been.
    void give_back(Clock::time_point now) { draw(-1, now); }
    // How long until a token is left again (zero when one is).
    Clock::duration until_one(Clock::time_point now) const;
    // How long until no more than `drawn` tokens are taken (zero when no more are).
    Clock::duration until_drawn(double drawn, Clock::time_point now) const;
    int burst() const { return burst_; }
    // Whether a token is left.
    bool has(Clock::time_point now) const { return left_at(now) >= 1; }
    // Tokens taken and not yet given back by time.
    double drawn(Clock::time_point now) const;
    // Whether it has come back whole, as one that was never touched.
    bool whole(Clock::time_point now) const { return drawn(now) <= 0; }

  private:
    double left_at(Clock::time_point now) const;

    int burst_;
    int per_second_;
    double left_;
    Clock::time_point counted_;
};

}  // namespace velmarin::server
