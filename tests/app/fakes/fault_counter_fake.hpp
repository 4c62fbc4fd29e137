/*
 * Answers whatever number a test last put in its public field, zero until then.
 */
#pragma once

#include <cstdint>

#include "app/port/fault_counter.hpp"

namespace velmarin::app::testing {

class FakeFaultCounter final : public FaultCounter {
  public:
    std::uint64_t faults() const override { return count; }

    std::uint64_t count = 0;
};

}  // namespace velmarin::app::testing
