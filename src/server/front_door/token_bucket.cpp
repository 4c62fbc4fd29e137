/*
 * Keeps one balance that no timer refills: left_at works out what time has added since counted_,
 * and take and draw store that result before spending, with debt as a balance below zero.
 */
#include "server/front_door/token_bucket.hpp"

#include <algorithm>

namespace velmarin::server {

TokenBucket::TokenBucket(int burst, int per_second, Clock::time_point now)
    : burst_(burst), per_second_(per_second), left_(burst), counted_(now) {}

double TokenBucket::left_at(Clock::time_point now) const {
    // A time before counted_ counts as no time passed, so it neither removes tokens nor refills
    // twice.
    const std::chrono::duration<double> since = std::max(now, counted_) - counted_;
    return std::min<double>(burst_, left_ + since.count() * per_second_);
}

bool TokenBucket::take(Clock::time_point now) {
    left_ = left_at(now);
    counted_ = std::max(now, counted_);
    if (left_ < 1) {
        return false;
    }
    left_ -= 1;
    return true;
}

bool TokenBucket::draw(double amount, Clock::time_point now) {
    left_ = left_at(now) - amount;
    counted_ = std::max(now, counted_);
    return left_ >= 0;
}

TokenBucket::Clock::duration TokenBucket::until_one(Clock::time_point now) const {
    return until_drawn(burst_ - 1, now);
}

TokenBucket::Clock::duration TokenBucket::until_drawn(double drawn, Clock::time_point now) const {
    // Burst 10, `drawn` 20 and a balance of -15 leave 5 missing: 2.5 s at 2 per second.
    const auto missing = (burst_ - drawn) - left_at(now);
    if (missing <= 0) {
        return Clock::duration::zero();
    }
    return std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(missing / per_second_));
}

double TokenBucket::drawn(Clock::time_point now) const {
    return burst_ - left_at(now);
}

}  // namespace velmarin::server
