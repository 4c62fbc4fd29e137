#include "infra/scheduler_state.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <unordered_set>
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

std::array<std::uintptr_t, 1> place_of(const PartyState& party) {
    return {reinterpret_cast<std::uintptr_t>(&party)};
}

void drop_idle_off_groups(SchedulerState& state) {
    std::erase_if(state.groups, [](const LaneGroupState& g) { return !g.on && g.running == 0; });
}

// A party with nothing waiting or running rests: the shares divide among those waiting, running
// or present, and one that comes back once it is no longer present and its lanes held lately have
// faded counts as never served, as a newcomer goes first.
void forget_if_idle(SchedulerState& state, Parties::iterator party) {
    const auto& held = party->second;
    if (held.running == 0 && std::ranges::all_of(held.waiting, [](auto n) { return n == 0; })) {
        state.resting.insert(state.parties.extract(party));
    }
}

Waiter* remove_entry(SchedulerState& state, std::size_t index,
                     std::deque<QueueEntry>::iterator entry) {
    Waiter* waiter = entry->waiter;
    state.queues[index].erase(entry);
    --waiter->party->second.waiting[index];
    state.places[index].add(place_of(waiter->party->second), -1);
    forget_if_idle(state, waiter->party);
    return waiter;
}

void hold_lane(PartyState& party, std::uint64_t picks, LaneTime::Clock::time_point now) {
    party.lately.add(party.running, now);
    ++party.running;
    party.served = picks;
}

void give_lane_back(PartyState& party, LaneTime::Clock::time_point now) {
    party.lately.add(party.running, now);
    --party.running;
    party.released = now;
}

bool present(const PartyState& party, LaneTime::Clock::time_point now) {
    return party.released != LaneTime::Clock::time_point{} && now - party.released < kPresentFor;
}

std::uint64_t free_lanes(const SchedulerState& state) {
    std::uint64_t free = 0;
    for (const auto& group : state.groups) {
        if (is_free(group)) {
            free += group.lanes - group.running;
        }
    }
    return free;
}

// How the lanes divide between the parties waiting, running or present between their jobs.
struct Shares {
    bool shared = false;  // alone, a party has every lane
    std::uint64_t share = 0;
    std::uint64_t free = 0;
    // The free lanes the shares of the parties present between their jobs come to: a party holding
    // its share takes none of them, so each of those finds its share free when it comes back, at
    // every moment and not only on average.
    std::uint64_t kept = 0;
    // The lanes previews waiting as commits may hold together: all but one. Whoever comes next
    // (a workstation that has not dictated yet, one back after a quiet spell) finds a lane free
    // of them, instead of waiting for a long preview's decode, however the previews are timed.
    std::uint64_t previews_most = 0;

    bool kept_from(const PartyState& party) const { return party.running >= share && free <= kept; }
    // A job is kept from it where any party its lane would count for is: its workstation, and for
    // a preview waiting as a commit the previews' party as well.
    bool kept_from(const Waiter& job, const PartyState& previews) const {
        return kept_from(job.party->second) ||
               (job.preview && (kept_from(previews) || previews.running >= previews_most));
    }
};

Shares shares_of(const SchedulerState& state, LaneTime::Clock::time_point now) {
    const std::uint64_t total = total_lanes(state);
    const auto between = static_cast<std::uint64_t>(std::ranges::count_if(
        state.resting, [&](const auto& rest) { return present(rest.second, now); }));
    const std::uint64_t parties = state.parties.size() + between;
    const bool shared = parties > 1;
    const std::uint64_t share = shared ? std::max<std::uint64_t>(1, total / parties) : total;
    return {.shared = shared,
            .share = share,
            .free = free_lanes(state),
            .kept = between * share,
            .previews_most = std::max<std::uint64_t>(1, total - 1)};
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

void enqueue(SchedulerState& state, Waiter& waiter, std::string_view party,
             LaneTime::Clock::time_point now) {
    std::erase_if(state.resting, [&](const auto& rest) {
        return !present(rest.second, now) && rest.second.lately.lanes(0, now) == 0;
    });
    auto found = state.parties.find(party);
    if (found == state.parties.end()) {
        const auto rest = state.resting.find(party);
        found = rest != state.resting.end()
                    ? state.parties.insert(state.resting.extract(rest)).position
                    : state.parties.emplace(std::string(party), PartyState{}).first;
    }
    waiter.party = found;
    const auto index = app::priority_index(waiter.priority);
    ++found->second.waiting[index];
    state.places[index].add(place_of(found->second), 1);
    state.queues[index].push_back(
        {.ticket = waiter.ticket, .waiter = &waiter, .joined = state.picks});
}

namespace {

using TimePoint = LaneTime::Clock::time_point;

// The tokens of the jobs waiting, read once for one choice: each job's, and the newest of each
// party's waiting jobs.
class TokenAges {
  public:
    TokenAges(const SchedulerState& state, TimePoint now) : now_(now) {
        for (const auto& queue : state.queues) {
            for (const auto& entry : queue) {
                include(&entry.waiter->party->second, *entry.waiter);
            }
        }
    }

    // Counts the job too (a newcomer not yet queued) as one of the party's.
    void include(const PartyState* party, const Waiter& waiter) {
        const auto until = waiter.token_until ? waiter.token_until() : TimePoint::max();
        until_[&waiter] = until;
        auto [found, first] = newest_.try_emplace(party, until);
        if (!first) {
            found->second = std::max(found->second, until);
        }
    }

    bool ended(const Waiter& waiter) const { return until(waiter) <= now_; }

    // Its token has ended while another of its party's stands, or ends well before that one.
    bool older(const Waiter& waiter, const PartyState* party) const {
        const auto found = newest_.find(party);
        if (found == newest_.end()) {
            return false;
        }
        const auto mine = until(waiter);
        const auto newest = found->second;
        return mine <= now_ ? newest > now_ : newest - mine > app::kTokensAsNew;
    }

  private:
    TimePoint until(const Waiter& waiter) const {
        const auto found = until_.find(&waiter);
        return found == until_.end() ? TimePoint::max() : found->second;
    }

    TimePoint now_;
    std::unordered_map<const Waiter*, TimePoint> until_;
    std::unordered_map<const PartyState*, TimePoint> newest_;
};

// What a waiting job is worth at a full queue, the least first: across parties, and within its
// own party (where a job of a token older than the party's newest is worth as little as one of a
// token that has ended).
enum class Worth { Ended = 0, Preview = 1, Full = 2 };

Worth worth_across(const TokenAges& ages, const Waiter& waiter) {
    if (ages.ended(waiter)) {
        return Worth::Ended;
    }
    return waiter.preview ? Worth::Preview : Worth::Full;
}

Worth worth_within(const TokenAges& ages, const Waiter& waiter) {
    if (ages.older(waiter, &waiter.party->second)) {
        return Worth::Ended;
    }
    return worth_across(ages, waiter);
}

// The party's job that gives way among those `among` admits: the least valuable within the party,
// the newest of those.
template <typename Among>
std::deque<QueueEntry>::iterator giving_job(std::deque<QueueEntry>& queue, const TokenAges& ages,
                                            std::uintptr_t party, Among among) {
    auto chosen = queue.end();
    std::optional<Worth> least;
    for (auto entry = queue.end(); entry != queue.begin();) {
        --entry;
        const auto& waiter = *entry->waiter;
        if (place_of(waiter.party->second)[0] != party || !among(waiter)) {
            continue;
        }
        const auto worth = worth_within(ages, waiter);
        if (!least || worth < *least) {
            least = worth;
            chosen = entry;
        }
    }
    return chosen;
}

}  // namespace

Waiter* displace_for(SchedulerState& state, const Waiter& newcomer, std::string_view party,
                     TimePoint now) {
    const auto index = app::priority_index(newcomer.priority);
    auto& queue = state.queues[index];
    // A party with no job waiting is weighed as holding nothing: no PartyState lives at 0.
    const auto asker = state.parties.find(party);
    const PartyState* own = asker == state.parties.end() ? nullptr : &asker->second;
    const std::array<std::uintptr_t, 1> path{own == nullptr ? 0 : place_of(*own)[0]};
    TokenAges ages(state, now);
    ages.include(own, newcomer);
    const auto kind = ages.ended(newcomer) ? Worth::Ended
                      : newcomer.preview   ? Worth::Preview
                                           : Worth::Full;
    const auto leave = [&](std::deque<QueueEntry>::iterator entry) {
        return remove_entry(state, index, entry);
    };
    // The places of the jobs of one worth, weighed by party in the order they joined: of parties
    // holding as many, the one whose newest job joined first changed least lately.
    const auto places_of = [&](Worth worth) {
        QueuePlaces places(1);
        for (const auto& entry : queue) {
            if (worth_across(ages, *entry.waiter) == worth) {
                places.add(place_of(entry.waiter->party->second), 1);
            }
        }
        return places;
    };
    const std::array<std::uintptr_t, 1> nobody{0};
    const auto of_worth = [&](Worth worth) {
        return [&ages, worth](const Waiter& waiter) { return worth_across(ages, waiter) == worth; };
    };

    // Jobs whose token has ended, then the newcomer's own party's of older tokens, then previews
    // waiting as commits, whoever holds them.
    if (kind != Worth::Ended) {
        if (const auto turn = places_of(Worth::Ended).giving_way(nobody, 0, 1)) {
            return leave(giving_job(queue, ages, turn->path[0], of_worth(Worth::Ended)));
        }
        if (own != nullptr && !ages.older(newcomer, own)) {
            const auto older = giving_job(queue, ages, path[0], [&](const Waiter& waiter) {
                return ages.older(waiter, own);
            });
            if (older != queue.end()) {
                return leave(older);
            }
        }
    }
    if (kind == Worth::Full) {
        if (const auto turn = places_of(Worth::Preview).giving_way(nobody, 0, 1)) {
            return leave(giving_job(queue, ages, turn->path[0], of_worth(Worth::Preview)));
        }
    } else if (const auto turn = places_of(kind).giving_way(path, 0, 1); turn && !turn->own) {
        return leave(giving_job(queue, ages, turn->path[0], of_worth(kind)));
    }
    // A commit or take among its kind, and any newcomer holding nothing: the party holding the
    // most of the queue gives way to one holding fewer.
    if (kind != Worth::Full && own != nullptr && own->waiting[index] > 0) {
        return nullptr;
    }
    const auto turn = state.places[index].giving_way(path, 0, 1);
    if (!turn || turn->own) {
        return nullptr;
    }
    const auto entry = giving_job(queue, ages, turn->path[0], [](const Waiter&) { return true; });
    return entry == queue.end() ? nullptr : leave(entry);
}

namespace {

// At one priority, the job waiting longest and the one waiting longest of any other party: what a
// party of a higher priority checks whether it has already gone before.
struct Longest {
    const QueueEntry* first = nullptr;
    const QueueEntry* other = nullptr;  // of a party other than first's

    void add(const QueueEntry& entry) {
        if (first == nullptr || entry.joined < first->joined) {
            if (first != nullptr && first->waiter->party != entry.waiter->party) {
                other = first;
            }
            first = &entry;
        } else if (entry.waiter->party != first->waiter->party &&
                   (other == nullptr || entry.joined < other->joined)) {
            other = &entry;
        }
    }

    // The job of a party other than `party` waiting longest here, if any.
    const QueueEntry* not_of(Parties::const_iterator party) const {
        if (first != nullptr && first->waiter->party != party) {
            return first;
        }
        return other;
    }
};

}  // namespace

std::optional<Pick> next_up(const SchedulerState& state, std::uint64_t fairness_period,
                            LaneTime::Clock::time_point now) {
    if (!has_free_lane(state)) {
        return std::nullopt;
    }
    const std::uint64_t total = total_lanes(state);
    const auto shares = shares_of(state, now);
    const auto share = shares.share;
    // Read at the instant its decode ends, a party sending job after job would hold nothing and
    // take its lane back before the others' jobs every time.
    const auto at_share = [&](const PartyState& party) {
        return shares.shared &&
               (party.running >= share || party.lately.lanes(party.running, now) >= share);
    };

    std::array<Longest, kPriorities> longest;
    for (std::size_t i = 0; i < kPriorities; ++i) {
        for (const auto& entry : state.queues[i]) {
            longest[i].add(entry);
        }
    }
    // A party's jobs of tokens older than its newest wait while a job of its newest may take the
    // lane: whoever stole an older token of a workstation cannot keep the workstation waiting.
    const TokenAges ages(state, now);
    std::unordered_set<const PartyState*> newest_may_run;
    for (const auto p : app::kJobPriorities) {
        const auto i = app::priority_index(p);
        if (state.running[i] >= cap_of(p, total)) {
            continue;
        }
        for (const auto& entry : state.queues[i]) {
            const auto& party = entry.waiter->party->second;
            if (!ages.older(*entry.waiter, &party) &&
                !shares.kept_from(*entry.waiter, state.previews)) {
                newest_may_run.insert(&party);
            }
        }
    }
    // The level a job of `party` at priority index i waits at: its own, or a take's for a preview
    // waiting as a commit; one down past its share (`past`); and down to the first lower priority
    // where another party's job has waited since before its last grant.
    const auto level_of = [&](std::size_t i, const Waiter& waiter, bool past) {
        const auto& party = waiter.party->second;
        const std::size_t own = waiter.preview ? app::priority_index(app::JobPriority::Take) : i;
        std::size_t level = past ? std::min(own + 1, kPriorities - 1) : own;
        for (std::size_t below = i + 1; below < kPriorities && party.served > 0; ++below) {
            const QueueEntry* jumped = longest[below].not_of(waiter.party);
            if (jumped != nullptr && jumped->joined < party.served) {
                return std::max(level, below);
            }
        }
        return level;
    };

    // At each level of precedence, the job that goes first there, and the same among parties
    // within their share, which alone take the fairness turn.
    struct Candidate {
        Pick pick;
        std::uint64_t served = 0;
        std::uint64_t ticket = 0;
    };
    std::array<std::optional<Candidate>, kPriorities> first;
    std::array<std::optional<Candidate>, kPriorities> fair;
    const auto consider = [](std::optional<Candidate>& level, const Candidate& candidate) {
        // Parties never served tie at 0 and are all at their own priority: oldest first.
        if (!level || candidate.served < level->served) {
            level = candidate;
        }
    };
    for (const auto p : app::kJobPriorities) {
        const auto i = app::priority_index(p);
        if (state.running[i] >= cap_of(p, total)) {
            continue;
        }
        const auto& queue = state.queues[i];
        // In priority and then queue order, so a party's first job seen at a level is its next.
        for (std::size_t at = 0; at < queue.size(); ++at) {
            const auto& waiter = *queue[at].waiter;
            const auto& party = waiter.party->second;
            if (shares.kept_from(waiter, state.previews) ||
                (newest_may_run.contains(&party) && ages.older(waiter, &party))) {
                continue;
            }
            const Candidate candidate{
                .pick = {p, at}, .served = party.served, .ticket = queue[at].ticket};
            // A preview longer than a preview waits as a commit, but goes before another's take
            // only as that take would before it, by turns (its own commits keep their precedence),
            // and past its workstation's share after the others' takes, as a take past it does.
            // It never takes the fairness turn, which is for the oldest dictation.
            const bool past = at_share(party);
            const auto level = level_of(i, waiter, past);
            consider(first[level], candidate);
            if (!past && !waiter.preview) {
                consider(fair[level], candidate);
            }
        }
    }

    const auto first_up = [&]() -> std::optional<Pick> {
        for (const auto& candidate : first) {
            if (candidate) {
                return candidate->pick;
            }
        }
        return std::nullopt;
    };
    if (state.picks % fairness_period != fairness_period - 1) {
        return first_up();
    }
    std::optional<Candidate> chosen;
    for (const auto& candidate : fair) {
        if (candidate && (!chosen || candidate->ticket < chosen->ticket)) {
            chosen = candidate;
        }
    }
    // With only parties past their share waiting, the turn goes as any other.
    return chosen ? std::optional<Pick>(chosen->pick) : first_up();
}

bool lane_kept_from(const SchedulerState& state, std::string_view party,
                    LaneTime::Clock::time_point now) {
    const auto found = state.parties.find(party);
    return found != state.parties.end() && shares_of(state, now).kept_from(found->second);
}

std::optional<LaneTime::Clock::time_point> lane_kept_until(const SchedulerState& state,
                                                           LaneTime::Clock::time_point now) {
    const bool waiting =
        std::ranges::any_of(state.queues, [](const auto& queue) { return !queue.empty(); });
    if (!waiting || !has_free_lane(state)) {
        return std::nullopt;
    }
    std::optional<LaneTime::Clock::time_point> until;
    for (const auto& [name, party] : state.resting) {
        if (present(party, now) && (!until || party.released + kPresentFor < *until)) {
            until = party.released + kPresentFor;
        }
    }
    return until;
}

Waiter* grant(SchedulerState& state, Pick pick, LaneTime::Clock::time_point now) {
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
    state.places[index].add(place_of(party), -1);
    hold_lane(party, state.picks, now);
    if (waiter->preview) {
        hold_lane(state.previews, state.picks, now);
    }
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
                  const domain::LaneTarget& target, Parties::iterator party, bool preview,
                  LaneTime::Clock::time_point now) {
    auto& running = state.running[app::priority_index(priority)];
    if (running > 0) {
        --running;
    }
    give_lane_back(party->second, now);
    if (preview) {
        give_lane_back(state.previews, now);
    }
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
