#include "infra/scheduler_state.hpp"

#include <algorithm>
#include <iterator>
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

// A party with nothing waiting or running is forgotten: the shares divide among those present,
// and one that comes back counts as never served, as a newcomer goes first.
void forget_if_idle(SchedulerState& state, Parties::iterator party) {
    const auto& held = party->second;
    if (held.running == 0 && std::ranges::all_of(held.waiting, [](auto n) { return n == 0; })) {
        state.parties.erase(party);
    }
}

Waiter* remove_entry(SchedulerState& state, std::size_t index,
                     std::deque<QueueEntry>::iterator entry) {
    Waiter* waiter = entry->waiter;
    state.queues[index].erase(entry);
    --waiter->party->second.waiting[index];
    forget_if_idle(state, waiter->party);
    return waiter;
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

void enqueue(SchedulerState& state, Waiter& waiter, std::string_view party) {
    auto found = state.parties.find(party);
    if (found == state.parties.end()) {
        found = state.parties.emplace(std::string(party), PartyState{}).first;
    }
    waiter.party = found;
    const auto index = app::priority_index(waiter.priority);
    ++found->second.waiting[index];
    state.queues[index].push_back({waiter.ticket, &waiter});
}

Waiter* displace_for(SchedulerState& state, app::JobPriority priority, std::string_view party) {
    const auto index = app::priority_index(priority);
    auto& queue = state.queues[index];
    const auto places = [&](const QueueEntry& e) { return e.waiter->party->second.waiting[index]; };
    const auto asker = state.parties.find(party);
    const std::uint64_t held = asker == state.parties.end() ? 0 : asker->second.waiting[index];
    std::uint64_t most = 0;
    for (const auto& entry : queue) {
        most = std::max(most, places(entry));
    }
    if (held >= most) {
        return nullptr;
    }
    const auto newest = std::find_if(queue.rbegin(), queue.rend(),
                                     [&](const QueueEntry& e) { return places(e) == most; });
    return remove_entry(state, index, std::prev(newest.base()));
}

std::optional<Pick> next_up(const SchedulerState& state, std::uint64_t fairness_period) {
    if (!has_free_lane(state)) {
        return std::nullopt;
    }
    const std::uint64_t total = total_lanes(state);
    // Alone, a party has every lane; the share matters only between parties.
    const bool shared = state.parties.size() > 1;
    const std::uint64_t share =
        shared ? std::max<std::uint64_t>(1, total / state.parties.size()) : total;

    // At each level of precedence, the job that goes first there.
    struct Candidate {
        Pick pick;
        std::uint64_t served = 0;
        std::uint64_t ticket = 0;
    };
    std::array<std::optional<Candidate>, kPriorities> first;
    for (const auto p : app::kJobPriorities) {
        const auto i = app::priority_index(p);
        if (state.running[i] >= cap_of(p, total)) {
            continue;
        }
        const auto& queue = state.queues[i];
        // In priority and then queue order, so a party's first job seen at a level is its next.
        for (std::size_t at = 0; at < queue.size(); ++at) {
            const auto& party = queue[at].waiter->party->second;
            const bool past_share = shared && party.running >= share;
            auto& level = first[past_share ? std::min(i + 1, kPriorities - 1) : i];
            // Parties never served tie at 0 and are all at their own priority: oldest first.
            if (!level || party.served < level->served) {
                level =
                    Candidate{.pick = {p, at}, .served = party.served, .ticket = queue[at].ticket};
            }
        }
    }

    const bool fairness_turn = state.picks % fairness_period == fairness_period - 1;
    std::optional<Candidate> chosen;
    for (const auto& candidate : first) {
        if (!candidate) {
            continue;
        }
        if (!fairness_turn) {
            return candidate->pick;
        }
        if (!chosen || candidate->ticket < chosen->ticket) {
            chosen = candidate;
        }
    }
    if (!chosen) {
        return std::nullopt;
    }
    return chosen->pick;
}

Waiter* grant(SchedulerState& state, Pick pick) {
    const auto index = app::priority_index(pick.priority);
    auto& queue = state.queues[index];
    auto group = std::ranges::find_if(state.groups, is_free);
    Waiter* waiter = queue[pick.position].waiter;
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(pick.position));
    ++group->running;
    ++state.running[index];
    ++state.picks;
    auto& party = waiter->party->second;
    --party.waiting[index];
    ++party.running;
    party.served = state.picks;
    waiter->target = group->target;
    return waiter;
}

bool withdraw(SchedulerState& state, app::JobPriority priority, std::uint64_t ticket) {
    const auto index = app::priority_index(priority);
    auto& queue = state.queues[index];
    const auto entry =
        std::ranges::find_if(queue, [&](const QueueEntry& e) { return e.ticket == ticket; });
    if (entry == queue.end()) {
        return false;
    }
    remove_entry(state, index, entry);
    return true;
}

void clear_queue(SchedulerState& state, app::JobPriority priority) {
    const auto index = app::priority_index(priority);
    auto& queue = state.queues[index];
    while (!queue.empty()) {
        remove_entry(state, index, queue.begin());
    }
}

bool release_lane(SchedulerState& state, app::JobPriority priority,
                  const domain::LaneTarget& target, Parties::iterator party) {
    auto& running = state.running[app::priority_index(priority)];
    if (running > 0) {
        --running;
    }
    --party->second.running;
    forget_if_idle(state, party);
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
