#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/port/admission.hpp"
#include "app/port/job_priority.hpp"
#include "app/port/scheduler_metrics.hpp"
#include "app/sync/named_lock.hpp"

namespace velmarin::infra {

// Counts what happens to decode jobs and renders the metrics text (text format 0.0.4).
class Metrics final : public app::SchedulerMetrics {
  public:
    void admitted(app::JobPriority priority, std::chrono::nanoseconds waited) override;
    void rejected(app::JobPriority priority, std::string_view reason) override;
    void finished(app::JobPriority priority, std::chrono::nanoseconds audio,
                  std::chrono::nanoseconds decode) override;
    void refused(app::JobPriority priority, std::string_view reason) override;
    void queue_depth(app::JobPriority priority, std::uint64_t depth) override;

    // Unset while no speech runtime was loaded; the metric is left out then.
    void set_accelerated(std::optional<bool> accelerated);
    // Only the first source is kept. The card rows disappear once its scheduler is gone.
    void attach_lane_source(std::weak_ptr<app::LaneControl> source);

    std::string render_metrics() const;

  private:
    using Reasons = std::vector<std::pair<std::string, std::uint64_t>>;

    struct PerPriority {
        app::Guarded<Reasons> reasons;  // in the order each reason was first counted
        std::atomic<std::uint64_t> admitted{0};
        std::atomic<std::uint64_t> finished{0};
        std::atomic<std::uint64_t> wait_ms{0};
        std::atomic<std::uint64_t> decode_ms{0};
        std::atomic<std::uint64_t> audio_ms{0};
        std::atomic<std::uint64_t> depth{0};
        std::atomic<std::uint64_t> peak{0};
    };

    PerPriority& of(app::JobPriority priority);

    mutable std::array<PerPriority, app::kJobPriorityCount> priorities_;
    std::once_flag source_once_;
    std::atomic<bool> source_set_{false};
    std::weak_ptr<app::LaneControl> source_;
    std::atomic<int> accelerated_{-1};  // -1 unset, 0 no, 1 yes
};

}  // namespace velmarin::infra
