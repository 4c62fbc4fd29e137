#pragma once

#include <chrono>

#include "app/port/clock.hpp"

namespace velmarin::app {

// A wall clock that stands where the test puts it.
class ClockFake final : public Clock {
  public:
    std::chrono::system_clock::time_point now() const override { return time; }

    std::chrono::system_clock::time_point time{};
};

}  // namespace velmarin::app
