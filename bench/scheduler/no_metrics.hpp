/*
 * Supplies a metrics sink with no state and only empty overrides, so whatever a benchmarked
 * scheduler reports through it costs a call at most, takes no lock and leaves nothing to read
 * back.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "app/port/scheduler_metrics.hpp"

namespace velmarin::bench {

// The scheduler's metrics, dropped: the benchmarks time the scheduler alone.
class NoMetrics final : public app::SchedulerMetrics {
  public:
    void admitted(app::JobPriority, std::chrono::nanoseconds) override {}
    void rejected(app::JobPriority, std::string_view) override {}
    void finished(app::JobPriority, std::chrono::nanoseconds, std::chrono::nanoseconds) override {}
    void refused(app::JobPriority, std::string_view) override {}
    void queue_depth(app::JobPriority, std::uint64_t) override {}
};

}  // namespace velmarin::bench
