/*
 * Checks which waiting job next_up gives the next free lane, on plain scheduler state with no
 * threads and no sleeping, since the moment of each step is passed in relative to kNow. The first
 * test writes a whole state down by hand and asks once. The tests after it reach theirs by letting
 * jobs join, be granted, be withdrawn and end through Lanes, so the records those steps leave
 * behind are checked along with the choice. next_up names a priority and a position in that queue,
 * and a lane counts as taken only once grant is called with that pick.
 */
#include "infra/scheduler_state.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmarin::infra {
namespace {

using app::JobPriority;
using domain::LaneTarget;

struct Head {
    JobPriority priority;
    // A lower ticket is an older job across all the queues. The ticket also names the expected job
    // in a row, so tickets within one row must differ.
    std::uint64_t ticket;
    // Rows that name no party put all their jobs under one, which keeps shares and turns between
    // parties out of the result.
    std::string party = "a";
    std::optional<std::uint64_t> joined = std::nullopt;  // grants before it joined; else picks
    bool preview = false;  // an interactive job longer than a preview, waiting as a commit
};

using Clock = LaneTime::Clock;
using namespace std::chrono_literals;

// A fixed moment, so results don't depend on when the test runs. It lies a day after the clock's
// epoch, which leaves room for the times before it that the tables use, at most 20s back.
const Clock::time_point kNow = Clock::time_point{} + 24h;

// Lanes a party held, previews included, from `from` before the choice until `to` before it.
struct Lately {
    std::uint64_t lanes = 0;
    // The span counts backwards from the choice, so `from` is the larger of the two: 6s and 0s
    // mean from six seconds ago until now, while 20s and 4s end four seconds ago. Both zero make
    // an empty span.
    Clock::duration from{};
    Clock::duration to{};
};

// What a party holds before the choice: lanes, when it was last served, what it held lately.
struct Held {
    // Nothing adds these up for a row. Where a row gives parties lanes, their counts have to match
    // the busy lanes in `groups` by hand, as 2 and 1 do for the three busy lanes of group(4, 3).
    std::uint64_t running = 0;
    // The number of the grant that last served the party, so a higher value is more recent and
    // zero means never. With 6 picks made, a party with served = 6 had the very last grant.
    std::uint64_t served = 0;
    Lately lately = {};
};

struct Case {
    std::string name;
    std::vector<LaneGroupState> groups;
    // Lanes held now by priority, in the order of app::priority_index; the cap on batch is judged
    // from these.
    std::array<std::uint64_t, kPriorities> running;
    std::vector<Head> heads;
    // Grants made so far, so the choice under test is number picks + 1. With a period of 5, picks
    // of 4 or 9 make it the fifth or tenth grant, a fairness turn, while 6 makes it the seventh,
    // an ordinary one.
    std::uint64_t picks;
    std::uint64_t fairness_period;
    std::optional<std::uint64_t> next;  // the ticket that goes next
    // A party with waiting jobs but no entry here comes as one never served and holding nothing.
    std::map<std::string, Held> held = {};
};

// With `on` false the group gives no lane, yet its lanes still count towards the caps.
LaneGroupState group(std::uint64_t lanes, std::uint64_t running, bool on = true) {
    return {LaneTarget::default_target(), lanes, running, on};
}

// Shares divide the lanes among the parties that wait or run. Four lanes between two parties make
// two each, so a party holding one is still within its share and its commit goes before another's
// take. A third party running brings the share down to one and a third, so the same holding puts
// the party past it, and the older take of the party served less lately goes instead.
TEST(NextUp, ChoosesByPrecedenceCapsTurnsSharesAndTheFairnessTurn) {
    using enum JobPriority;
    // Rows with `joined` test that precedence is used up once per wait. Party b's take joined
    // after 4 grants and party a was served by grant 6, so a has already gone before it and its
    // next commit must take turns; b, last served by grant 2, wins. Where the older take is a's
    // own, it does not count against a, and a's commit goes first.
    const std::vector<Case> cases = {
        {"no lane group", {}, {}, {{Take, 1}}, 0, 5, std::nullopt},
        {"every lane busy", {group(1, 1)}, {0, 0, 1, 0}, {{Commit, 1}}, 0, 5, std::nullopt},
        {"commit before an older take", {group(1, 0)}, {}, {{Take, 1}, {Commit, 2}}, 0, 5, 2},
        {"the fifth grant goes to the oldest head",
         {group(1, 0)},
         {},
         {{Take, 1}, {Commit, 2}},
         4,
         5,
         1},
        {"the fairness turn skips a head at its cap",
         {group(2, 1)},
         {0, 0, 0, 1},
         {{Batch, 1}, {Take, 3}, {Commit, 5}},
         9,
         5,
         3},
        {"batch leaves one of three lanes",
         {group(3, 2)},
         {0, 0, 0, 2},
         {{Batch, 1}},
         0,
         5,
         std::nullopt},
        {"batch may take the only lane", {group(1, 0)}, {}, {{Batch, 1}}, 0, 5, 1},
        {"a switched-off group's lanes count in the caps",
         {group(1, 0), group(2, 2, false)},
         {0, 0, 2, 0},
         {{Take, 1}},
         0,
         5,
         1},
        {"a switched-off group gives no lane",
         {group(2, 0, false)},
         {},
         {{Take, 1}},
         0,
         5,
         std::nullopt},
        {"a period of one always serves the oldest",
         {group(1, 0)},
         {},
         {{Take, 1}, {Interactive, 2}},
         7,
         1,
         1},
        // Turns within a priority.
        {"the party served least lately goes first",
         {group(1, 0)},
         {},
         {{Take, 1, "a"}, {Take, 2, "a"}, {Take, 3, "b"}},
         6,
         5,
         3,
         {{"a", {.served = 6}}, {"b", {.served = 4}}}},
        {"a party never served goes before one served",
         {group(1, 0)},
         {},
         {{Take, 1, "a"}, {Take, 2, "b"}},
         6,
         5,
         2,
         {{"a", {.served = 1}}}},
        {"a party's own jobs go in their order",
         {group(1, 0)},
         {},
         {{Take, 4, "a"}, {Take, 5, "b"}, {Take, 6, "a"}},
         6,
         5,
         4,
         {{"a", {.served = 2}}, {"b", {.served = 3}}}},
        // Precedence within a share: two lanes between two parties, one each.
        {"within its share a party's commit goes before another's older take",
         {group(2, 0)},
         {},
         {{Take, 1, "b"}, {Commit, 2, "a"}},
         6,
         5,
         2,
         {{"a", {.served = 6}}, {"b", {.served = 5}}}},
        {"past its share a party's commit waits with the take of one served less lately",
         {group(2, 1)},
         {0, 1, 0, 0},
         {{Take, 1, "b"}, {Commit, 2, "a"}},
         6,
         5,
         1,
         {{"a", {.running = 1, .served = 6}}, {"b", {.served = 5}}}},
        {"past its share a party's commit still goes before another's batch",
         {group(2, 1)},
         {0, 1, 0, 0},
         {{Batch, 1, "b"}, {Commit, 2, "a"}},
         6,
         5,
         2,
         {{"a", {.running = 1, .served = 6}}, {"b", {.served = 0}}}},
        {"a share counts the parties running too",
         {group(4, 2)},
         {0, 1, 1, 0},
         {{Take, 1, "b"}, {Commit, 2, "a"}},
         6,
         5,
         1,
         {{"a", {.running = 1, .served = 6}},
          {"b", {.served = 5}},
          {"c", {.running = 1, .served = 4}}}},
        // Precedence by turns: a party goes before another's lower priority once per wait.
        {"a lane freed by a party goes to the take its commit went before, not to its next commit",
         {group(2, 1)},
         {0, 0, 1, 0},
         {{Take, 1, "b", 4}, {Commit, 2, "a"}},
         6,
         5,
         1,
         {{"a", {.served = 6}}, {"b", {.served = 2}}, {"c", {.running = 1, .served = 5}}}},
        {"a party served since a batch began waiting goes with that batch, by turns",
         {group(2, 1)},
         {0, 0, 1, 0},
         {{Batch, 1, "b", 4}, {Commit, 2, "a"}},
         6,
         5,
         1,
         {{"a", {.served = 6}}, {"b", {.served = 3}}, {"c", {.running = 1, .served = 5}}}},
        {"its own older take does not cost a party its precedence",
         {group(2, 1)},
         {0, 0, 1, 0},
         {{Take, 1, "a", 4}, {Commit, 2, "a"}, {Take, 3, "b"}},
         6,
         5,
         2,
         {{"a", {.served = 6}}, {"b", {.served = 2}}, {"c", {.running = 1, .served = 5}}}},
        // The fairness turn.
        {"the fairness turn passes over a party past its share",
         {group(2, 1)},
         {0, 0, 1, 0},
         {{Take, 1, "a"}, {Take, 3, "b"}},
         9,
         5,
         3,
         {{"a", {.running = 1, .served = 6}}, {"b", {.served = 7}}}},
        {"a fairness turn with only parties past their share waiting still gives the lane",
         {group(4, 3)},
         {0, 0, 3, 0},
         {{Take, 1, "a"}},
         9,
         5,
         1,
         {{"a", {.running = 2, .served = 6}}, {"b", {.running = 1, .served = 7}}}},
        // Lanes held lately count in the share: sending job after job, a party holds nothing
        // only at the instant one decode ends and the next begins.
        {"a party that held a lane all of the last seconds is at its share with its lane free",
         {group(2, 0)},
         {},
         {{Take, 1, "b"}, {Commit, 2, "a"}},
         6,
         5,
         1,
         {{"a", {.served = 6, .lately = {.lanes = 1, .from = 6s, .to = 0s}}},
          {"b", {.served = 5}}}},
        {"a lane held for a moment does not make a share",
         {group(2, 0)},
         {},
         {{Take, 1, "b"}, {Commit, 2, "a"}},
         6,
         5,
         2,
         {{"a", {.served = 6, .lately = {.lanes = 1, .from = 500ms, .to = 0s}}},
          {"b", {.served = 5}}}},
        {"a lane held seconds ago has been forgotten",
         {group(2, 0)},
         {},
         {{Take, 1, "b"}, {Commit, 2, "a"}},
         6,
         5,
         2,
         {{"a", {.served = 6, .lately = {.lanes = 1, .from = 20s, .to = 4s}}},
          {"b", {.served = 5}}}},
        {"a share of two is not reached by holding one of four lanes lately",
         {group(4, 2)},
         {0, 1, 1, 0},
         {{Take, 1, "b"}, {Commit, 2, "a"}},
         6,
         5,
         2,
         {{"a", {.served = 6, .lately = {.lanes = 1, .from = 20s, .to = 0s}}},
          {"b", {.running = 2, .served = 5}}}},
        // A preview longer than a preview waits as a commit but goes before another's take by
        // turns only, as a take would.
        {"a long preview goes after the take of a party served less lately",
         {group(1, 0)},
         {},
         {{Take, 1, "b"}, {Commit, 2, "a", std::nullopt, true}},
         6,
         5,
         1,
         {{"a", {.served = 6}}, {"b", {.served = 4}}}},
        {"a long preview goes before the take of a party served more lately",
         {group(1, 0)},
         {},
         {{Take, 1, "b"}, {Commit, 2, "a", std::nullopt, true}},
         6,
         5,
         2,
         {{"a", {.served = 4}}, {"b", {.served = 6}}}},
        {"past its workstation's share, a long preview goes after another's take",
         {group(1, 0)},
         {},
         {{Take, 1, "b"}, {Commit, 2, "a", std::nullopt, true}},
         6,
         5,
         1,
         {{"a", {.served = 4, .lately = {.lanes = 1, .from = 20s, .to = 0s}}},
          {"b", {.served = 6}}}},
        {"a long preview goes before a batch",
         {group(2, 0)},
         {},
         {{Batch, 1, "b"}, {Commit, 2, "a", std::nullopt, true}},
         6,
         5,
         2,
         {{"a", {.served = 6}}, {"b", {.served = 4}}}},
        {"a party's commit keeps its precedence over a long preview's",
         {group(1, 0)},
         {},
         {{Commit, 1, "a", std::nullopt, true}, {Commit, 2, "b"}},
         6,
         5,
         2,
         {{"a", {.served = 4}}, {"b", {.served = 6}}}},
        {"alone, a party holding all lanes but one keeps its precedence",
         {group(3, 2)},
         {0, 2, 0, 0},
         {{Take, 1, "a"}, {Commit, 2, "a"}},
         6,
         5,
         2,
         {{"a", {.running = 2, .served = 6}}}},
    };
    for (const auto& c : cases) {
        SchedulerState state;
        state.groups = c.groups;
        state.running = c.running;
        state.picks = c.picks;
        for (const auto& [party, held] : c.held) {
            auto& known = state.parties[party];
            // The assignment replaces the whole entry, so it has to come before the two calls on
            // `lately`, whose records it would wipe.
            known = {.waiting = {}, .running = held.running, .served = held.served};
            // The first call closes a span of no lanes at `from`, and the second records the held
            // lanes from there until `to`. For one lane from 6s to 0s that is nothing until six
            // seconds ago, then one lane up to kNow. The calls must run in order of time.
            known.lately.add(0, kNow - held.lately.from);
            known.lately.add(held.lately.lanes, kNow - held.lately.to);
        }
        // The queues refer to these waiters, so they need addresses that hold while more are
        // added. A deque keeps them on emplace_back, where a vector could move them.
        std::deque<Waiter> waiters;
        for (const auto& head : c.heads) {
            auto& waiter = waiters.emplace_back();
            waiter.priority = head.priority;
            waiter.ticket = head.ticket;
            waiter.preview = head.preview;
            // The grant count is set back to what it was when this head joined, because a job's
            // wait is measured from the count at the time it is enqueued. The real count returns
            // after the loop, before the choice.
            state.picks = head.joined.value_or(c.picks);
            enqueue(state, waiter, head.party, kNow);
        }
        state.picks = c.picks;
        const auto pick = next_up(state, c.fairness_period, kNow);
        std::optional<std::uint64_t> next;
        if (pick) {
            // The pick holds a place in a queue, not a job, so it is turned into a ticket to
            // compare with the row. Without a pick `next` stays empty, which matches rows that
            // expect nobody to go.
            next = state.queues[app::priority_index(pick->priority)][pick->position].ticket;
        }
        EXPECT_EQ(next, c.next) << c.name;
    }
}

// A scheduler's state on one group of lanes, and the jobs that join its queues one by one.
struct Lanes {
    // All lanes start free, in a single group that is switched on.
    explicit Lanes(std::uint64_t lanes) { state.groups = {group(lanes, 0)}; }

    // `preview`: an interactive job longer than a preview, which waits as a commit.
    Waiter* join(JobPriority priority, std::string_view party, Clock::time_point now,
                 bool preview = false) {
        auto& waiter = waiters.emplace_back();
        waiter.priority = priority;
        // The size after the insertion, so tickets run 1, 2, 3 in the order of the join calls,
        // whatever `now` each call passes. Waiters are never removed, so no ticket comes up twice.
        waiter.ticket = waiters.size();
        waiter.preview = preview;
        enqueue(state, waiter, party, now);
        return &waiter;
    }

    SchedulerState state;
    // Keeps granted and withdrawn jobs as well, so a pointer returned by join stays valid as long
    // as the Lanes object does.
    std::deque<Waiter> waiters;
};

// Party "a" has jobs waiting under tokens standing until the times given (none: never ending), on
// lanes of which `batch` are held by another's batch decodes; each row names the job that goes.
TEST(NextUp, AWorkstationsJobsOfItsNewestTokenGoFirst) {
    using enum JobPriority;
    struct Queued {
        JobPriority priority;
        std::string party;
        // A negative value is a token that ended before the choice: -1s ended one second ago.
        std::optional<Clock::duration> token;  // from now
    };
    struct TokenCase {
        std::string name;
        std::uint64_t lanes;
        std::uint64_t batch;
        std::vector<Queued> queued;
        // An index from 0, not a ticket, because the batch jobs that fill lanes take the first
        // tickets.
        std::size_t next;  // in `queued`
        std::map<std::string, std::uint64_t> served = {};
    };
    // Tokens are compared with some tolerance: 60s and 60.2s count as equally new and leave the
    // jobs in order, while 10s and 60s do not. In the last row one of two lanes is held by a
    // batch, which is the cap for batch, so the newest token's batch cannot go and the older
    // token's take gets the lane.
    const std::vector<TokenCase> cases = {
        {"a job of an ended token waits behind one of the standing token",
         1,
         0,
         {{Take, "a", -1s}, {Take, "a", -1s}, {Take, "a", 60s}},
         2},
        {"and behind the newest of two standing tokens",
         1,
         0,
         {{Take, "a", 10s}, {Take, "a", 60s}},
         1},
        {"tokens as new keep their jobs in order",
         1,
         0,
         {{Take, "a", 60s}, {Take, "a", 60200ms}},
         0},
        {"jobs of ended tokens alone keep their order",
         1,
         0,
         {{Take, "a", -2s}, {Take, "a", -1s}},
         0},
        {"an ended token's commit waits behind the newest token's take",
         1,
         0,
         {{Commit, "a", -1s}, {Take, "a", 60s}},
         1},
        {"the party served least lately goes first with its newest token's job",
         1,
         0,
         {{Take, "a", -1s}, {Take, "b", {}}, {Take, "a", 60s}},
         2,
         {{"a", 1}, {"b", 2}}},
        {"an ended token's job takes a lane the newest token's job may not",
         2,
         1,
         {{Batch, "a", 60s}, {Take, "a", -1s}},
         1},
    };
    for (const auto& c : cases) {
        Lanes lanes(c.lanes);
        auto& state = lanes.state;
        for (std::uint64_t i = 0; i < c.batch; ++i) {
            lanes.join(Batch, "other", kNow - 10s);
            // The pick is used unchecked, so a row may hold no more batch lanes than the cap
            // allows. With two lanes that is one; a second would yield no pick.
            grant(state, *next_up(state, 5, kNow - 10s), kNow - 10s);
        }
        std::vector<std::uint64_t> tickets;
        for (const auto& queued : c.queued) {
            Waiter* waiter = lanes.join(queued.priority, queued.party, kNow);
            if (queued.token) {
                // The end is worked out once and copied into the callable, since it is called at
                // the choice, after this iteration's variables are gone. It can be set after
                // joining because the queue refers to this same waiter.
                waiter->token_until = [until = kNow + *queued.token] { return until; };
            }
            tickets.push_back(waiter->ticket);
        }
        for (const auto& [party, served] : c.served) {
            // Has to follow the joins, which create the party's entry; before them find would
            // return the end iterator and could not be dereferenced.
            state.parties.find(party)->second.served = served;
        }
        const auto pick = next_up(state, 5, kNow);
        // Stops the test here, as the next statement would otherwise dereference an empty pick.
        ASSERT_TRUE(pick) << c.name;
        EXPECT_EQ(state.queues[app::priority_index(pick->priority)][pick->position].ticket,
                  tickets[c.next])
            << c.name;
    }
}

// A party's decode on the one lane ends while another's take waits; the party's next commit was
// waiting already, or comes some time after.
TEST(NextUp, CountsTheLanesAPartyHeldLatelyPreviewsIncluded) {
    using enum JobPriority;
    struct HeldCase {
        std::string name;
        JobPriority held;
        Clock::duration for_;
        // Empty means the next commit joined before the decode ended, so the party never went
        // idle. 0s would be different: the commit would join just after the release.
        std::optional<Clock::duration> away;  // between the decode's end and the next commit
        JobPriority next;                     // the priority of the job that gets the lane
    };
    // Two parties want one lane, so how long party a held it decides. Three seconds weigh enough
    // to let b's take go first, and 300ms do not. The weight fades while a is away: after 100ms it
    // still counts, after 5s it is gone and a's commit has its precedence back.
    const std::vector<HeldCase> cases = {
        {"a commit held for seconds puts the party at its share", Commit, 3s, {}, Take},
        {"a take held for seconds as well", Take, 3s, {}, Take},
        {"a commit held briefly leaves the party within it", Commit, 300ms, {}, Commit},
        {"a preview held for seconds as well", Interactive, 3s, {}, Take},
        {"a preview held briefly leaves the party within it", Interactive, 300ms, {}, Commit},
        {"back a moment after going idle, a party is still at its share", Commit, 3s, 100ms, Take},
        {"back once its lanes have faded, a party comes as a newcomer", Commit, 3s, 5s, Commit},
    };
    for (const auto& c : cases) {
        Lanes lanes(1);
        auto& state = lanes.state;
        lanes.join(c.held, "a", kNow);
        // grant returns the waiter that now holds the lane, and its target and party are what
        // release_lane needs to give that lane back.
        Waiter* holder = grant(state, *next_up(state, 5, kNow), kNow);
        lanes.join(Take, "b", kNow);
        const auto ended = kNow + c.for_;
        const auto back = ended + c.away.value_or(0s);
        if (!c.away) {
            // Joins before the release on purpose, so that a still has a job waiting at the moment
            // its lane comes free.
            lanes.join(Commit, "a", kNow);
        }
        release_lane(state, c.held, holder->target, holder->party, false, ended);
        if (c.away) {
            lanes.join(Commit, "a", back);
        }
        // Asked at the moment a comes back rather than when the decode ended, so the time away has
        // its effect on what a held.
        const auto pick = next_up(state, 5, back);
        ASSERT_TRUE(pick) << c.name;
        EXPECT_EQ(app::to_string(pick->priority), app::to_string(c.next)) << c.name;
    }
}

// Two lanes; party "a" holds one of them (or none) and has a job waiting, and party "b" had a job
// that ended, was withdrawn, or has one waiting now.
TEST(NextUp, LeavesTheLastFreeLaneToAPartyPresentBetweenItsJobs) {
    using enum JobPriority;
    // Ended and Waiting both start with a job of b that held a lane and gave it back; Waiting then
    // adds a second job. Only Withdrawn leaves b without ever having held one.
    enum class B { Ended, Withdrawn, Waiting };
    struct KeptCase {
        std::string name;
        std::uint64_t a_holds;
        JobPriority a_asks;
        B b;
        Clock::duration since;            // since b's job ended or was withdrawn, or b's job joined
        // Empty means that nobody gets the lane although one is free, because it is kept for b.
        std::optional<std::string> next;  // the party whose job gets the lane
    };
    const std::vector<KeptCase> cases = {
        {"a party holding its share leaves the last lane to one present", 1, Commit, B::Ended, 1s,
         std::nullopt},
        {"its preview as well", 1, Interactive, B::Ended, 1s, std::nullopt},
        {"a party holding no lane takes one", 0, Commit, B::Ended, 1s, "a"},
        {"once the other is gone for seconds, the lane is free to take", 1, Take, B::Ended, 4s,
         "a"},
        {"a job that never held a lane makes nobody present", 1, Take, B::Withdrawn, 1s, "a"},
        {"the present party's own job takes the lane before the other's commit", 1, Commit,
         B::Waiting, 1s, "b"},
    };
    for (const auto& c : cases) {
        Lanes lanes(2);
        auto& state = lanes.state;
        // b's first job joins one second before this moment and, unless withdrawn, holds its lane
        // until it. b's presence is therefore counted from `start`.
        const auto start = kNow - c.since;
        Waiter* b = lanes.join(Take, "b", start - 1s);
        if (c.b == B::Withdrawn) {
            withdraw(state, Take, b->ticket);
        } else {
            b = grant(state, *next_up(state, 5, start - 1s), start - 1s);
            release_lane(state, Take, b->target, b->party, false, start);
        }
        for (std::uint64_t i = 0; i < c.a_holds; ++i) {
            lanes.join(Take, "a", kNow);
            grant(state, *next_up(state, 5, kNow), kNow);
        }
        lanes.join(c.a_asks, "a", kNow);
        if (c.b == B::Waiting) {
            // Joins after a's job and so has the higher ticket, even though its time is earlier. b
            // gets the lane because a already holds its share of one in two, not because its job
            // is older.
            lanes.join(Take, "b", start);
        }
        const auto pick = next_up(state, 5, kNow);
        std::optional<std::string> next;
        if (pick) {
            next = state.queues[app::priority_index(pick->priority)][pick->position]
                       .waiter->party->first;
            // Takes the lane before the next question, since a lane can only be kept once no
            // waiting job may have it.
            grant(state, *pick, kNow);
        }
        EXPECT_EQ(next, c.next) << c.name;
        // As the scheduler asks once it has given every lane it could.
        const auto kept = lane_kept_until(state, kNow);
        // A time is expected exactly when no job was picked. If the lane went to a or b, there is
        // nothing left to wait for.
        EXPECT_EQ(kept.has_value(), !c.next) << c.name;
        if (kept) {
            // Presence runs from the end of b's job, not from the choice. The rows at 1s and 4s
            // lie on either side of kPresentFor.
            EXPECT_EQ(*kept, start + kPresentFor) << c.name;
        }
    }
}

// A job of one party ended `since` ago (so that party is present for kPresentFor after), others'
// jobs hold lanes, and party "b", holding none, has one job waiting. Previews waiting as commits
// (`Long`) hold their lanes as one party, whichever workstations they are for.
TEST(NextUp, WeighsPreviewsWaitingAsCommitsAsOnePartyAtTheLastFreeLane) {
    using enum JobPriority;
    // Long joins with the same priority as Commit, and only the preview flag tells them apart.
    enum class Kind { Commit, Long, Take };
    struct Job {
        std::string party;
        Kind kind;
    };
    struct PreviewsCase {
        std::string name;
        std::uint64_t lanes;
        Job ended;
        Clock::duration since;
        std::vector<Job> holding;
        Kind b_asks;
        bool b_next;  // else nobody
    };
    // Party b holds nothing itself, so only the lanes of other long previews can hold its long
    // preview back. With one of two lanes held that way it is refused, while its commit is not. In
    // the last row five of six lanes are busy but just one by a long preview, which is under a
    // share, so b gets the sixth.
    const std::vector<PreviewsCase> cases = {
        {"a long preview leaves the last lane to one present while another's long preview holds "
         "one",
         2,
         {"x", Kind::Take},
         1s,
         {{"a", Kind::Long}},
         Kind::Long,
         false},
        {"a commit takes it all the same",
         2,
         {"x", Kind::Take},
         1s,
         {{"a", Kind::Long}},
         Kind::Commit,
         true},
        {"a long preview takes it beside another's commit",
         2,
         {"x", Kind::Take},
         1s,
         {{"a", Kind::Commit}},
         Kind::Long,
         true},
        {"nor once nobody is present: long previews together leave one lane",
         2,
         {"x", Kind::Take},
         4s,
         {{"a", Kind::Long}},
         Kind::Long,
         false},
        {"a take takes it once nobody is present",
         2,
         {"x", Kind::Take},
         4s,
         {{"a", Kind::Long}},
         Kind::Take,
         true},
        {"and once the other's long preview has given its lane back",
         2,
         {"c", Kind::Long},
         1s,
         {{"a", Kind::Commit}},
         Kind::Long,
         true},
        {"only the last free lane is kept",
         3,
         {"x", Kind::Take},
         1s,
         {{"a", Kind::Long}},
         Kind::Long,
         true},
        {"nor while long previews hold less than a share",
         6,
         {"x", Kind::Take},
         1s,
         {{"a", Kind::Long},
          {"a", Kind::Commit},
          {"a", Kind::Commit},
          {"a", Kind::Commit},
          {"a", Kind::Commit}},
         Kind::Long,
         true},
    };
    const auto join = [](Lanes& lanes, const Job& job, Clock::time_point at) {
        const auto priority = job.kind == Kind::Take ? Take : Commit;
        return lanes.join(priority, job.party, at, job.kind == Kind::Long);
    };
    for (const auto& c : cases) {
        Lanes lanes(c.lanes);
        auto& state = lanes.state;
        const auto ended = kNow - c.since;
        join(lanes, c.ended, ended - 1s);
        Waiter* done = grant(state, *next_up(state, 5, ended - 1s), ended - 1s);
        // The preview flag has to be passed back as it was granted, so that the lane leaves the
        // count the long previews share. The row where c's long preview has ended relies on this.
        release_lane(state, done->priority, done->target, done->party, done->preview, ended);
        for (const auto& job : c.holding) {
            join(lanes, job, kNow);
            // Each holder is granted before the next one joins, so it is the only job waiting and
            // the lanes go out in the order of the row. A null result would mean the row never
            // reached the state it describes.
            ASSERT_TRUE(grant(state, *next_up(state, 5, kNow), kNow)) << c.name;
        }
        join(lanes, {"b", c.b_asks}, kNow);
        const auto pick = next_up(state, 5, kNow);
        std::optional<std::string> next;
        if (pick) {
            next = state.queues[app::priority_index(pick->priority)][pick->position]
                       .waiter->party->first;
        }
        // b has the only job waiting, so the pick can be nothing but b's or empty.
        EXPECT_EQ(next, c.b_next ? std::optional<std::string>("b") : std::nullopt) << c.name;
    }
}

}  // namespace
}  // namespace velmarin::infra
