#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/port/admission.hpp"
#include "app/port/job_priority.hpp"
#include "app/sync/fair_share.hpp"
#include "domain/cards.hpp"
#include "domain/errors.hpp"
#include "infra/lane_time.hpp"

// The decode scheduler's bookkeeping. Every function here runs under the lock "the scheduler";
// none of them waits or reports anything.
namespace velmarin::infra {

inline constexpr std::size_t kPriorities = app::kJobPriorityCount;
// How long a party whose jobs have all ended still counts as present: a doctor's next preview or
// commit comes within seconds, and it would find every lane held by another's decodes, which
// cannot be stopped.
inline constexpr std::chrono::milliseconds kPresentFor{3000};

// A party the jobs are for (a workstation), kept while it has a job waiting or running.
struct PartyState {
    std::array<std::uint64_t, kPriorities> waiting{};
    // Previews included: a workstation sending one preview after another holds its lane all along,
    // however briefly each decode takes it.
    std::uint64_t running = 0;
    // The grant count at its last grant, 0 before its first: the smaller was served less lately.
    std::uint64_t served = 0;
    LaneTime lately;
    // When its last job gave its lane back; never, for a party none of whose jobs held one.
    LaneTime::Clock::time_point released{};
};
using Parties = std::map<std::string, PartyState, std::less<>>;

// One job waiting for a lane. It lives in the frame of the admit call that waits, and its queue
// entry is gone before that call returns, whichever way it ends.
struct Waiter {
    enum class Outcome { Waiting, Granted, Draining, Displaced };

    app::JobPriority priority = app::JobPriority::Take;
    std::uint64_t ticket = 0;
    Parties::iterator party;  // set when it joins its queue
    // The token it came with, asked whenever the job is weighed; none: it never ends.
    app::TokenStanding token_until;
    // An interactive job longer than a preview, waiting as a commit.
    bool preview = false;
    Outcome outcome = Outcome::Waiting;
    domain::LaneTarget target = domain::LaneTarget::default_target();  // set with Granted
    domain::AdmissionError refusal;                                    // set with Displaced
    std::condition_variable wake;
};

struct QueueEntry {
    std::uint64_t ticket = 0;
    Waiter* waiter = nullptr;
    std::uint64_t joined = 0;  // the grant count when it joined its queue
};

// One lane group: a target, its lanes and the decodes on it now. A group that is off has left the
// lane list and stays only while decodes still run on it.
struct LaneGroupState {
    domain::LaneTarget target;
    std::uint64_t lanes = 0;
    std::uint64_t running = 0;
    bool on = true;
};

// The places each party holds in one queue, weighed by the tally every shared bound uses; a
// party is known by its PartyState, which keeps its address while it has a job waiting.
using QueuePlaces = app::FairShare<std::uintptr_t>;
static_assert(kPriorities == 4, "one QueuePlaces for each priority");

struct SchedulerState {
    std::array<std::deque<QueueEntry>, kPriorities> queues;
    std::array<QueuePlaces, kPriorities> places{QueuePlaces(1), QueuePlaces(1), QueuePlaces(1),
                                                QueuePlaces(1)};
    Parties parties;
    // Parties gone idle that are still present or whose lanes held lately still come to a lane or
    // more: one that comes back is served as lately as it was, so stopping for a moment wipes
    // nothing out.
    Parties resting;
    // Previews waiting as commits hold their lanes as one party as well as their workstations':
    // however many workstations loop long previews, together they hold what one party may, and
    // leave the free lanes kept for parties present between their jobs as one holding its share
    // does.
    PartyState previews;
    std::vector<LaneGroupState> groups;
    std::array<std::uint64_t, kPriorities> running{};
    std::uint64_t picks = 0;
    // While a free lane is kept for parties present between their jobs: when the first of them
    // stops counting as present, and the jobs waiting must be weighed again.
    std::optional<LaneTime::Clock::time_point> kept_until;
    bool draining = false;
    std::uint64_t drained_waiters = 0;  // calls of drained waiting for a target to empty
};

std::vector<LaneGroupState> initial_groups(std::span<const domain::LaneGroup> groups);

// Lanes of every group, switched-off groups included: what the per-priority caps count.
std::uint64_t total_lanes(const SchedulerState& state);
bool has_free_lane(const SchedulerState& state);

// Puts the waiter at the back of its priority's queue, for the party `party`, at `now`.
void enqueue(SchedulerState& state, Waiter& waiter, std::string_view party,
             LaneTime::Clock::time_point now);

// At a full queue of the priority of `newcomer`, a job of the party `party` not yet queued: the
// job that leaves the queue in its place, whose waiter is returned; none when the newcomer is the
// one refused. The least valuable holdings give way first, whoever holds them (`now` is when the
// tokens are read):
// - a job whose token has ended, to any other newcomer;
// - a job of the newcomer's own party whose token is older than the newcomer's, to it: whoever
//   stole an older token of a workstation cannot keep the workstation's newest one out;
// - a preview waiting as a commit, to a commit: previews take their places from what their own
//   workstation holds, never from another workstation's commits;
// of those, the newest of the party holding the most of them. Otherwise, when the party holds
// fewer places than the party holding the most (of the newcomer's kind, for an ended token's job
// or a preview; and in the whole queue for one that holds nothing there), that party gives up its
// least valuable job, the newest of those. Of parties holding as many, the one whose holding
// changed least lately gives way, as at every bound weighed by the tally.
Waiter* displace_for(SchedulerState& state, const Waiter& newcomer, std::string_view party,
                     LaneTime::Clock::time_point now);

// A queued job, by its priority and place in that queue.
struct Pick {
    app::JobPriority priority = app::JobPriority::Take;
    std::size_t position = 0;
};

// The job that gets the next lane, when a lane is free and some priority may take it. Within a
// priority the party served least lately goes first, its own jobs in their order; a party holding
// its share of the lanes (at least one) while others wait, run or are present (`now` is the time
// of the choice), now or lately, has its further jobs wait with the next priority down, and a
// party served since another's job of a lower priority began waiting waits with that job: it goes
// before it once, not at every lane it frees. Every fairness_period-th grant goes to the oldest of
// the jobs that would go first at each priority, of parties within their share, so lower
// priorities cannot starve. While other parties are present between their jobs, a party holding
// its share, previews included, takes none of the free lanes their shares come to: one party's
// jobs one after another would otherwise hold every lane whenever the others are between
// dictations; previews waiting as commits are weighed there as one party too, holding the lanes
// all of them hold. A party alone,
// with nobody else present, has every lane. Within a party, its jobs of its newest token go first:
// those whose token has ended, or is older than that of another of its jobs waiting, wait while
// it has such a job that may take a lane. A preview waiting as a commit waits at the level of a
// take: it goes before another party's take only by turns with it, and past its party's share
// one level further down, as a take does; such previews together hold all lanes but one, so a
// party that was not present finds a lane free of them when it comes.
std::optional<Pick> next_up(const SchedulerState& state, std::uint64_t fairness_period,
                            LaneTime::Clock::time_point now);

// Whether the free lanes are kept from the party `party` (see next_up): a preview of its that
// cannot start now is refused.
bool lane_kept_from(const SchedulerState& state, std::string_view party,
                    LaneTime::Clock::time_point now);

// While a free lane is kept for parties present between their jobs and jobs wait: when the first
// of those parties stops counting as present.
std::optional<LaneTime::Clock::time_point> lane_kept_until(const SchedulerState& state,
                                                           LaneTime::Clock::time_point now);

// Gives that job the first free lane: counts it running on its group, priority and party,
// removes its entry and returns its waiter with the target set.
Waiter* grant(SchedulerState& state, Pick pick, LaneTime::Clock::time_point now);

// Takes the entry out of its queue wherever it stands; false when it was no longer there.
bool withdraw(SchedulerState& state, app::JobPriority priority, std::uint64_t ticket);

// Takes every entry out of that priority's queue, as draining does.
void clear_queue(SchedulerState& state, app::JobPriority priority);

// A finished decode gives its lane back (`preview`: it was a preview waiting as a commit). True
// when a group emptied or went away, which is what calls of drained wait for.
bool release_lane(SchedulerState& state, app::JobPriority priority,
                  const domain::LaneTarget& target, Parties::iterator party, bool preview,
                  LaneTime::Clock::time_point now);

// Replaces the lane list. Groups that leave it but still run decodes stay, switched off, until
// their last decode ends; groups that stay keep their running counts.
void replace_lanes(SchedulerState& state, std::vector<domain::LaneGroup> groups);

bool target_busy(const SchedulerState& state, const domain::LaneTarget& target);

app::SchedulerLoad snapshot(const SchedulerState& state,
                            const std::array<std::uint64_t, kPriorities>& capacities);

}  // namespace velmarin::infra
