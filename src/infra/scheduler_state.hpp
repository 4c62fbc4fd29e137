#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "app/port/admission.hpp"
#include "app/port/job_priority.hpp"
#include "domain/cards.hpp"

// The decode scheduler's bookkeeping. Every function here runs under the lock "the scheduler";
// none of them waits or reports anything.
namespace velmarin::infra {

inline constexpr std::size_t kPriorities = app::kJobPriorityCount;

// One job waiting for a lane. It lives in the frame of the admit call that waits, and its queue
// entry is gone before that call returns, whichever way it ends.
struct Waiter {
    enum class Outcome { Waiting, Granted, Draining };

    app::JobPriority priority = app::JobPriority::Take;
    std::uint64_t ticket = 0;
    Outcome outcome = Outcome::Waiting;
    domain::LaneTarget target = domain::LaneTarget::default_target();  // set with Granted
    std::condition_variable wake;
};

struct QueueEntry {
    std::uint64_t ticket = 0;
    Waiter* waiter = nullptr;
};

// One lane group: a target, its lanes and the decodes on it now. A group that is off has left the
// lane list and stays only while decodes still run on it.
struct LaneGroupState {
    domain::LaneTarget target;
    std::uint64_t lanes = 0;
    std::uint64_t running = 0;
    bool on = true;
};

struct SchedulerState {
    std::array<std::deque<QueueEntry>, kPriorities> queues;
    std::vector<LaneGroupState> groups;
    std::array<std::uint64_t, kPriorities> running{};
    std::uint64_t picks = 0;
    bool draining = false;
    std::uint64_t drained_waiters = 0;  // calls of drained waiting for a target to empty
};

std::vector<LaneGroupState> initial_groups(std::span<const domain::LaneGroup> groups);

// Lanes of every group, switched-off groups included: what the per-priority caps count.
std::uint64_t total_lanes(const SchedulerState& state);
bool has_free_lane(const SchedulerState& state);

// The priority whose queue head gets the next lane, when a lane is free and some priority may
// take it. Every fairness_period-th grant goes to the oldest eligible head instead of the most
// urgent one, so lower priorities cannot starve.
std::optional<app::JobPriority> next_up(const SchedulerState& state, std::uint64_t fairness_period);

// Gives the head of that priority's queue the first free lane: counts it running on its group
// and priority, removes the entry and returns its waiter with the target set.
Waiter* grant_head(SchedulerState& state, app::JobPriority priority);

// Takes the entry out of its queue wherever it stands; false when it was no longer there.
bool withdraw(SchedulerState& state, app::JobPriority priority, std::uint64_t ticket);

// A finished decode gives its lane back. True when a group emptied or went away, which is what
// calls of drained wait for.
bool release_lane(SchedulerState& state, app::JobPriority priority,
                  const domain::LaneTarget& target);

// Replaces the lane list. Groups that leave it but still run decodes stay, switched off, until
// their last decode ends; groups that stay keep their running counts.
void replace_lanes(SchedulerState& state, std::vector<domain::LaneGroup> groups);

bool target_busy(const SchedulerState& state, const domain::LaneTarget& target);

app::SchedulerLoad snapshot(const SchedulerState& state,
                            const std::array<std::uint64_t, kPriorities>& capacities);

}  // namespace velmarin::infra
