#include "infra/scheduler_state.hpp"

#include <algorithm>
#include <utility>

namespace velmarin::infra {

namespace {

bool is_free(const LaneGroupState& group) {
    return group.on && group.running < group.lanes;
}

// Batch leaves a lane to the others once there are two.
std::uint64_t cap_of(app::JobPriority priority, std::uint64_t total) {
    if (priority == app::JobPriority::Batch) {
        return total <= 2 ? 1 : total - 1;
    }
    return total;
}

void drop_idle_off_groups(SchedulerState& state) {
    std::erase_if(state.groups, [](const LaneGroupState& g) { return !g.on && g.running == 0; });
}

}  // namespace

std::vector<LaneGroupState> initial_groups(std::span<const domain::LaneGroup> groups) {
    std::vector<LaneGroupState> states;
    states.reserve(groups.size());
    for (const auto& group : groups) {
        states.push_back({group.target, group.lanes, 0, true});
    }
    return states;
}

std::uint64_t total_lanes(const SchedulerState& state) {
    std::uint64_t total = 0;
    for (const auto& group : state.groups) {
        total += group.lanes;
    }
    return total;
}

bool has_free_lane(const SchedulerState& state) {
    return std::ranges::any_of(state.groups, is_free);
}

std::optional<app::JobPriority> next_up(const SchedulerState& state,
                                        std::uint64_t fairness_period) {
    if (!has_free_lane(state)) {
        return std::nullopt;
    }
    const std::uint64_t total = total_lanes(state);
    const auto eligible = [&](app::JobPriority p) {
        const auto i = app::priority_index(p);
        return state.running[i] < cap_of(p, total) && !state.queues[i].empty();
    };
    const bool fairness_turn = state.picks % fairness_period == fairness_period - 1;
    std::optional<app::JobPriority> chosen;
    for (const auto p : app::kJobPriorities) {
        if (!eligible(p)) {
            continue;
        }
        if (!fairness_turn) {
            return p;
        }
        if (!chosen || state.queues[app::priority_index(p)].front().ticket <
                           state.queues[app::priority_index(*chosen)].front().ticket) {
            chosen = p;
        }
    }
    return chosen;
}

Waiter* grant_head(SchedulerState& state, app::JobPriority priority) {
    auto& queue = state.queues[app::priority_index(priority)];
    auto group = std::ranges::find_if(state.groups, is_free);
    Waiter* waiter = queue.front().waiter;
    queue.pop_front();
    ++group->running;
    ++state.running[app::priority_index(priority)];
    ++state.picks;
    waiter->target = group->target;
    return waiter;
}

bool withdraw(SchedulerState& state, app::JobPriority priority, std::uint64_t ticket) {
    auto& queue = state.queues[app::priority_index(priority)];
    const auto entry =
        std::ranges::find_if(queue, [&](const QueueEntry& e) { return e.ticket == ticket; });
    if (entry == queue.end()) {
        return false;
    }
    queue.erase(entry);
    return true;
}

bool release_lane(SchedulerState& state, app::JobPriority priority,
                  const domain::LaneTarget& target) {
    auto& running = state.running[app::priority_index(priority)];
    if (running > 0) {
        --running;
    }
    const auto group = std::ranges::find_if(
        state.groups, [&](const LaneGroupState& g) { return g.target == target; });
    if (group == state.groups.end() || group->running == 0) {
        return false;
    }
    --group->running;
    if (group->running > 0) {
        return false;
    }
    drop_idle_off_groups(state);
    return true;
}

void replace_lanes(SchedulerState& state, std::vector<domain::LaneGroup> groups) {
    for (auto& current : state.groups) {
        current.on = std::ranges::any_of(
            groups, [&](const domain::LaneGroup& g) { return g.target == current.target; });
    }
    drop_idle_off_groups(state);

    std::vector<LaneGroupState> next;
    next.reserve(groups.size() + state.groups.size());
    for (auto& group : groups) {
        const auto kept = std::ranges::find_if(state.groups, [&](const LaneGroupState& g) {
            return g.on && g.target == group.target;
        });
        const std::uint64_t running = kept == state.groups.end() ? 0 : kept->running;
        next.push_back({std::move(group.target), group.lanes, running, true});
    }
    for (auto& current : state.groups) {
        if (!current.on) {
            next.push_back(std::move(current));
        }
    }
    state.groups = std::move(next);
}

bool target_busy(const SchedulerState& state, const domain::LaneTarget& target) {
    return std::ranges::any_of(state.groups, [&](const LaneGroupState& g) {
        return g.target == target && g.running != 0;
    });
}

app::SchedulerLoad snapshot(const SchedulerState& state,
                            const std::array<std::uint64_t, kPriorities>& capacities) {
    app::SchedulerLoad load;
    for (const auto p : app::kJobPriorities) {
        const auto i = app::priority_index(p);
        load.queues[i] = {p, state.queues[i].size(), capacities[i]};
        load.running += state.running[i];
    }
    load.cards.reserve(state.groups.size());
    for (const auto& group : state.groups) {
        load.cards.push_back({group.target, group.lanes, group.running, group.on});
        if (group.on) {
            load.lanes += group.lanes;
        }
    }
    return load;
}

}  // namespace velmarin::infra
