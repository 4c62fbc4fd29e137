#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "app/port/job_priority.hpp"

namespace velmarin::app {

// The observer the scheduler and the transcribe use case report to. Every report names the
// job's priority first.
class SchedulerMetrics {
  public:
    virtual ~SchedulerMetrics() = default;

    // A job got a lane after waiting that long.
    virtual void admitted(JobPriority priority, std::chrono::nanoseconds waited) = 0;
    // A job was refused or given up: "queue_full", "too_late", "draining" or "cancelled".
    virtual void rejected(JobPriority priority, std::string_view reason) = 0;
    // A job produced a transcript.
    virtual void finished(JobPriority priority, std::chrono::nanoseconds audio,
                          std::chrono::nanoseconds decode) = 0;
    // Counted as a rejection; for refusals made outside the scheduler.
    virtual void refused(JobPriority priority, std::string_view reason) = 0;
    // The queue of that priority now holds this many jobs.
    virtual void queue_depth(JobPriority priority, std::uint64_t depth) = 0;
};

}  // namespace velmarin::app
