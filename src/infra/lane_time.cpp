/*
 * Keeps an exponentially fading average of the lanes held: add folds in the stretch since the last
 * change, while lanes works out the present value without storing it.
 */
#include "infra/lane_time.hpp"

#include <cmath>

namespace velmarin::infra {

double LaneTime::average(std::uint64_t held, Clock::time_point now) const {
    const std::chrono::duration<double> since = now - at_;
    const std::chrono::duration<double> memory = kFor;
    // After 2 s kept is about 0.37, so one lane held from an average of 0 gives 0.63, which rounds
    // to 1.
    const double kept = std::exp(-since / memory);
    return average_ * kept + static_cast<double>(held) * (1.0 - kept);
}

void LaneTime::add(std::uint64_t held, Clock::time_point now) {
    average_ = average(held, now);
    at_ = now;
}

std::uint64_t LaneTime::lanes(std::uint64_t held, Clock::time_point now) const {
    return static_cast<std::uint64_t>(std::llround(average(held, now)));
}

}  // namespace velmarin::infra
