/*
 * Keeps what the scheduler reports so that a test can check it afterwards. Each callback appends
 * its arguments to a public vector of its own, in call order. The vectors have no lock, so calls
 * and reads must not overlap across threads.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/port/scheduler_metrics.hpp"

namespace velmarin::app::testing {

// Records every report.
class FakeSchedulerMetrics final : public SchedulerMetrics {
  public:
    struct Finished {
        JobPriority priority;
        std::chrono::nanoseconds audio;
        std::chrono::nanoseconds decode;
    };

    void admitted(JobPriority priority, std::chrono::nanoseconds waited) override {
        admissions.emplace_back(priority, waited);
    }
    void rejected(JobPriority priority, std::string_view reason) override {
        // Copied into a string of its own, since the caller's text need not outlive the call.
        rejections.emplace_back(priority, std::string(reason));
    }
    void finished(JobPriority priority, std::chrono::nanoseconds audio,
                  std::chrono::nanoseconds decode) override {
        finishes.push_back({priority, audio, decode});
        // Runs after the push, so the hook already finds the new entry in `finishes`. An unset
        // hook is skipped, because calling an empty std::function throws.
        if (on_finished) {
            on_finished();
        }
    }
    void refused(JobPriority priority, std::string_view reason) override {
        refusals.emplace_back(priority, std::string(reason));
    }
    void queue_depth(JobPriority priority, std::uint64_t depth) override {
        depths.emplace_back(priority, depth);
    }

    std::function<void()> on_finished;
    std::vector<std::pair<JobPriority, std::chrono::nanoseconds>> admissions;
    std::vector<std::pair<JobPriority, std::string>> rejections;
    std::vector<Finished> finishes;
    std::vector<std::pair<JobPriority, std::string>> refusals;
    std::vector<std::pair<JobPriority, std::uint64_t>> depths;
};

}  // namespace velmarin::app::testing
