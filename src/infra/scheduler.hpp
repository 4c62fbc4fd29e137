#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <vector>

#include "app/port/admission.hpp"
#include "app/port/permit.hpp"
#include "app/port/scheduler_metrics.hpp"
#include "app/sync/named_lock.hpp"
#include "domain/cards.hpp"
#include "domain/errors.hpp"
#include "infra/scheduler_state.hpp"

namespace velmarin::infra {

struct SchedulerConfig {
    std::vector<domain::LaneGroup> lane_groups{
        domain::LaneGroup{domain::LaneTarget::default_target(), 2}};
    std::chrono::nanoseconds retry_after = std::chrono::milliseconds(500);
    // Indexed by priority: interactive, commit, take, batch.
    std::array<std::uint64_t, kPriorities> queue_capacity{2, 16, 32, 8};
    std::uint64_t fairness_period = 5;  // at least 1
};

// Admits decode jobs by priority into bounded queues and hands out lanes on the arranged cards.
// A freed lane goes straight to the job that is next, and only that job's thread is woken.
//
// Queues and lanes are shared between the parties the jobs are for (workstations), so one
// party's flood never shuts the others out: at a full queue a newcomer whose party holds fewer
// places takes the place of the newest job of the party holding the most; within a priority the
// party served least lately goes first; and a party's jobs take precedence over others' lower
// priorities only up to its share of the lanes, counting those it has held lately, and once per
// job waiting there, so a party sending commit after commit does not keep a lane the others'
// takes wait for. A party holding its share takes none of the free lanes that the shares of the
// parties present between their jobs (whose last job ended seconds ago) come to, at every lane
// taken; its preview is then refused as too late. A party alone has every lane and whole queues.
// An interactive job longer than a preview waits as a commit, going before another party's take
// only by turns with it and after it once its party holds its share, and a party's previews count
// in its lanes held lately like its other jobs; previews waiting as commits count together as one
// party's as well, so workstations looping long previews leave the present parties' shares free
// as a single workstation looping them does.
// Within a party its newest token goes first, asked again while its jobs wait: jobs of a token
// that has ended, or is older, wait behind those of its newest, and at a full queue the least
// valuable jobs (an ended token's, then previews waiting as commits) give their places up first.
class Scheduler final : public app::JobAdmission,
                        public app::LaneControl,
                        public std::enable_shared_from_this<Scheduler> {
    struct Key {};

  public:
    // Throws std::invalid_argument for a fairness period of 0.
    static std::shared_ptr<Scheduler> make(SchedulerConfig config,
                                           std::shared_ptr<app::SchedulerMetrics> metrics);
    Scheduler(Key, SchedulerConfig config, std::shared_ptr<app::SchedulerMetrics> metrics);

    std::expected<app::Permit, domain::AdmissionError> admit(
        app::AdmissionRequest request) override;
    app::SchedulerLoad load() const override;

    void set_lanes(std::vector<domain::LaneGroup> groups) override;
    void drained(const domain::LaneTarget& card, std::stop_token stop) override;

    // Stops admitting for good: new jobs and every waiting job are refused as draining; decodes
    // holding lanes go on.
    void drain();

    // How many times a waiting job's thread woke up; shows whether grants wake only their job.
    std::uint64_t wakeups() const { return wakeups_.load(std::memory_order_relaxed); }

  private:
    friend struct WakeOnStop;

    enum class Turn { Granted, Refused, Draining, Cancelled };
    struct TurnResult {
        Turn turn = Turn::Cancelled;
        domain::AdmissionError refusal;
    };

    TurnResult take_turn(Waiter& waiter, std::string_view party, const std::stop_token& cancel);
    std::optional<domain::AdmissionError> refusal_for(const SchedulerState& state,
                                                      app::JobPriority priority,
                                                      std::string_view party) const;
    void dispatch(SchedulerState& state);
    void release(app::JobPriority priority, const domain::LaneTarget& target,
                 Parties::iterator party, bool preview) noexcept;
    domain::AdmissionError refuse(app::JobPriority priority, domain::AdmissionError error);

    SchedulerConfig config_;
    std::shared_ptr<app::SchedulerMetrics> metrics_;
    mutable app::Guarded<SchedulerState> state_;
    std::condition_variable_any target_emptied_;
    std::atomic<bool> draining_{false};
    std::atomic<std::uint64_t> tickets_{0};
    std::atomic<std::uint64_t> wakeups_{0};
};

}  // namespace velmarin::infra
