#pragma once

#include <cstdint>

#include "app/sync/panic_counter.hpp"

namespace velmarin::app {

// How many panics and marked locks the process has met; read by the health report.
class FaultCounter {
  public:
    virtual ~FaultCounter() = default;
    virtual std::uint64_t faults() const = 0;
};

class ProcessFaultCounter final : public FaultCounter {
  public:
    std::uint64_t faults() const override { return panic_count(); }
};

}  // namespace velmarin::app
