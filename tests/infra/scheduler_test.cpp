/*
 * Exercises a lane scheduler through its public calls: admission by priority, bounded queues,
 * turns between parties, changing lanes, draining, and carrying on after a throw. A typical test
 * builds a scheduler, fills or withholds its lanes, queues jobs in a known order, then frees a
 * lane and checks who gets it. Calls that must return at once are made on the test's own thread;
 * calls expected to wait go through Job objects. The shared metrics recorder does two things: its
 * queue depth tells a test when a job has joined, and its rejection list is compared with the
 * expected refusals. A permit holds its lane until it is released or destroyed, so the scope of a
 * permit decides when the next grant can happen.
 */
#include "infra/scheduler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/sync/panic_counter.hpp"
#include "domain/log.hpp"
#include "scheduler_support.hpp"

namespace velmarin::infra {
namespace {

using app::JobPriority;
using domain::AdmissionError;
using domain::LaneGroup;
using domain::LaneTarget;
using domain::PaceHint;
using testing::card;
using testing::config_with;
using testing::Grants;
using testing::Job;
using testing::RecordingMetrics;
using testing::request;
using Rejection = std::pair<JobPriority, std::string>;

class SchedulerTest : public ::testing::Test {
  protected:
    // The scheduler gets whichever recorder metrics_ holds at this call. A test that swaps the
    // recorder must do so before calling make, or it would wait on depths that this scheduler does
    // not report to it.
    std::shared_ptr<Scheduler> make(std::vector<LaneGroup> groups) {
        return Scheduler::make(config_with(std::move(groups)), metrics_);
    }

    // GoogleTest builds a new fixture for each test, so every test starts with its own recorder.
    // Tests that also replace it inside a loop do so to keep one case's depths and rejections out
    // of the next.
    std::shared_ptr<RecordingMetrics> metrics_ = std::make_shared<RecordingMetrics>();
};

// With no lane to give, an interactive job is refused instead of queued, while take jobs stay in
// their queue until set_lanes brings lanes.
TEST_F(SchedulerTest, WithoutLanesInteractiveIsTooLateAndTakeWaitsUntilLanesArrive) {
    auto scheduler = make({});

    const auto interactive = scheduler->admit(request(JobPriority::Interactive));
    ASSERT_FALSE(interactive);
    EXPECT_EQ(interactive.error(), AdmissionError::too_late(PaceHint::CommittedOnly));

    Grants grants;
    Job first(scheduler, JobPriority::Take, "first", &grants);
    // Waiting for the reported depth before starting the next job fixes the arrival order. Without
    // it the jobs could join in any order, and "third" might be among the first two served.
    metrics_->wait_for_depth(JobPriority::Take, 1);
    Job second(scheduler, JobPriority::Take, "second", &grants);
    metrics_->wait_for_depth(JobPriority::Take, 2);
    Job third(scheduler, JobPriority::Take, "third", &grants);
    metrics_->wait_for_depth(JobPriority::Take, 3);
    // With no lanes, none of the three queued jobs may have been granted.
    EXPECT_EQ(grants.waiting_to_be_taken(), 0u);

    // No permit exists yet to be released, so set_lanes itself has to start the grants: two lanes
    // for three waiting jobs leave one behind.
    scheduler->set_lanes({LaneGroup{LaneTarget::default_target(), 2}});
    auto a = grants.next();
    auto b = grants.next();
    // Both lanes were handed out at once; the two threads report in either order.
    EXPECT_THAT((std::vector{a.first, b.first}),
                ::testing::UnorderedElementsAre("first", "second"));
    EXPECT_EQ(a.second.target(), LaneTarget::default_target());
    EXPECT_FALSE(third.returned());
    const auto load = scheduler->load();
    EXPECT_EQ(load.running, 2u);
    // The queues are indexed by priority: the checks in these tests use 0 for interactive, 1 for
    // commit and 2 for take.
    EXPECT_EQ(load.queues[2].depth, 1u);
    EXPECT_THAT(metrics_->rejections(),
                ::testing::ElementsAre(Rejection{JobPriority::Interactive, "too_late"}));

    // Both permits are still held by a and b here, so this release is what frees a lane for
    // "third".
    a.second.release();
    EXPECT_EQ(grants.next().first, "third");
}

// One lane, held; jobs queue in a known order, then the lane is passed on one grant at a time.
TEST_F(SchedulerTest, CommitOvertakesTakeButEveryFifthGrantGoesToTheOldestHead) {
    // A single lane makes grants strictly sequential, so the order in which they are read is the
    // order in which the scheduler chose them.
    auto scheduler = make({LaneGroup{card("gpu-0"), 1}});
    auto holder = scheduler->admit(request(JobPriority::Take));
    ASSERT_TRUE(holder);  // the first grant

    // Declared before jobs because locals are destroyed in reverse order: the jobs were given this
    // object's address and must go first.
    Grants grants;
    std::vector<std::unique_ptr<Job>> jobs;
    const auto queue = [&](JobPriority priority, std::string name, std::uint64_t depth) {
        jobs.push_back(std::make_unique<Job>(scheduler, priority, std::move(name), &grants));
        metrics_->wait_for_depth(priority, depth);
    };
    // Batch is queued first though it comes last by precedence. That makes it the oldest head, so
    // its early turn can only come from the fifth-grant rule.
    queue(JobPriority::Batch, "batch", 1);
    queue(JobPriority::Take, "take", 1);
    for (int i = 1; i <= 5; ++i) {
        queue(JobPriority::Commit, "commit-" + std::to_string(i), i);
    }

    holder->release();
    std::vector<std::string> order;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        // The permit lives until the end of this pass, which holds the lane while running is
        // checked and then hands it on. With the holder as grant 1, the passes read grants 2 to 8:
        // three commits, batch as grant 5, two commits, then take.
        auto [name, permit] = grants.next();
        EXPECT_EQ(scheduler->load().running, 1u);
        order.push_back(name);
    }
    // Grants 2 to 4 follow precedence; the 5th goes to the oldest waiting head (batch), then
    // precedence again.
    EXPECT_THAT(order, ::testing::ElementsAre("commit-1", "commit-2", "commit-3", "batch",
                                              "commit-4", "commit-5", "take"));
}

// The limit on running take jobs does not apply to interactive ones, so a preview may use a lane
// that a waiting take job is not allowed to have.
TEST_F(SchedulerTest, InteractiveTakesAFreeLaneAtOnceWhileTakeJobsWaitAtTheirCap) {
    auto scheduler = make({LaneGroup{card("gpu-0"), 2}});
    // These two permits are kept to the end of the test. Both decodes start on gpu-0, which then
    // has more running than the single lane left to it.
    auto one = scheduler->admit(request(JobPriority::Take));
    auto two = scheduler->admit(request(JobPriority::Take));
    ASSERT_TRUE(one && two);
    // gpu-0 keeps its two decodes on one lane; gpu-1 is free, but two take decodes already run
    // on two lanes in all, so take jobs must wait.
    scheduler->set_lanes({LaneGroup{card("gpu-0"), 1}, LaneGroup{card("gpu-1"), 1}});
    Job waiting(scheduler, JobPriority::Take);
    metrics_->wait_for_depth(JobPriority::Take, 1);

    auto interactive = scheduler->admit(request(JobPriority::Interactive));
    ASSERT_TRUE(interactive);
    // gpu-0 runs two decodes on one lane, so gpu-1 is the one card with room.
    EXPECT_EQ(interactive->target(), card("gpu-1"));
    EXPECT_FALSE(waiting.returned());
    // The interactive grant must leave the older take job in its queue, neither served nor
    // dropped.
    EXPECT_EQ(scheduler->load().queues[2].depth, 1u);
}

// A refused interactive job is told how far behind the scheduler is, and the number of commits
// waiting decides which hint it gets.
TEST_F(SchedulerTest, InteractiveIsRefusedAtOnceWhenEveryLaneIsBusy) {
    struct Case {
        int commits_waiting;
        PaceHint pace;
    };
    // With no commit waiting the hint is CommittedOnly; with two waiting it is Behind. The lane is
    // held by a batch job in both cases, so the waiting commits are the one difference.
    for (const auto& c : {Case{0, PaceHint::CommittedOnly}, Case{2, PaceHint::Behind}}) {
        SCOPED_TRACE(c.commits_waiting);
        metrics_ = std::make_shared<RecordingMetrics>();
        auto scheduler = make({LaneGroup{LaneTarget::processor(), 1}});
        auto busy = scheduler->admit(request(JobPriority::Batch));
        ASSERT_TRUE(busy);
        std::vector<std::unique_ptr<Job>> commits;
        for (int i = 1; i <= c.commits_waiting; ++i) {
            commits.push_back(std::make_unique<Job>(scheduler, JobPriority::Commit));
            metrics_->wait_for_depth(JobPriority::Commit, i);
        }
        const auto refused = scheduler->admit(request(JobPriority::Interactive));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), AdmissionError::too_late(c.pace));
        // The refusal must leave no entry in the interactive queue.
        EXPECT_EQ(scheduler->load().queues[0].depth, 0u);
    }
}

// A preview holds a lane only for a preview's length: an interactive job longer than the window a
// preview covers waits, is granted and is counted as a commit, on a free lane or a busy one.
TEST_F(SchedulerTest, AnInteractiveJobLongerThanAPreviewIsScheduledAsACommit) {
    using namespace std::chrono_literals;
    struct Case {
        std::string name;
        JobPriority asked;
        // Nanoseconds allow a case just one step past the limit.
        std::chrono::nanoseconds audio;
        bool lane_free;
        // The priority the job is expected to wait and be granted under, which can differ from the
        // one it asked for.
        JobPriority scheduled;
        bool too_late;
    };
    // The first two cases sit on either side of the limit: exactly 30s is still interactive, 30s +
    // 1ns is already a commit. The last shows that length does not change a take job, even at
    // 600s.
    const std::vector<Case> cases = {
        {.name = "a preview takes the free lane as interactive",
         .asked = JobPriority::Interactive,
         .audio = 30s,
         .lane_free = true,
         .scheduled = JobPriority::Interactive,
         .too_late = false},
        {.name = "a longer one takes it as a commit",
         .asked = JobPriority::Interactive,
         .audio = 30s + 1ns,
         .lane_free = true,
         .scheduled = JobPriority::Commit,
         .too_late = false},
        {.name = "a preview that cannot start at once is too late",
         .asked = JobPriority::Interactive,
         .audio = 30s,
         .lane_free = false,
         .scheduled = JobPriority::Interactive,
         .too_late = true},
        {.name = "a longer one waits in the commit queue",
         .asked = JobPriority::Interactive,
         .audio = 60s,
         .lane_free = false,
         .scheduled = JobPriority::Commit,
         .too_late = false},
        {.name = "a long take stays a take",
         .asked = JobPriority::Take,
         .audio = 600s,
         .lane_free = false,
         .scheduled = JobPriority::Take,
         .too_late = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        metrics_ = std::make_shared<RecordingMetrics>();
        auto scheduler = make({LaneGroup{LaneTarget::processor(), 1}});
        // Kept outside the if block so that the lane stays taken until the test chooses to free
        // it; empty when the case starts with a free lane.
        std::optional<app::Permit> holder;
        if (!c.lane_free) {
            // The holder belongs to party "b" and the job under test to "a", so the job does not
            // wait behind work of its own party.
            auto busy = scheduler->admit(request(JobPriority::Batch, {}, "b"));
            ASSERT_TRUE(busy);
            holder.emplace(std::move(*busy));
        }
        // A refusal comes back at once, so the call is made directly, and there is no grant to
        // check afterwards.
        if (c.too_late) {
            const auto refused = scheduler->admit(request(c.asked, {}, "a", c.audio));
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().kind, AdmissionError::Kind::TooLate);
            continue;
        }
        Job job(scheduler, c.asked, {}, nullptr, "a", c.audio);
        if (holder) {
            // Waiting on the scheduled priority proves which queue the job joined. The 60s
            // interactive case must appear in the commit queue, or this depth is not reached.
            metrics_->wait_for_depth(c.scheduled, 1);
            EXPECT_FALSE(job.returned());
            // Destroying the permit frees the only lane, which lets the waiting job be granted.
            holder.reset();
        }
        auto& granted = job.result();
        ASSERT_TRUE(granted);
        // The permit carries the priority the job was scheduled as, so a long interactive job sees
        // Commit here.
        EXPECT_EQ(granted->priority(), c.scheduled);
        EXPECT_TRUE(metrics_->rejections().empty());
    }
}

TEST_F(SchedulerTest, AFullQueueRefusesAtOnceWithDepthCapacityAndRetryAfter) {
    // Without lanes nothing leaves the queue, so the depth grows by exactly one with each job.
    auto scheduler = make({});
    std::vector<std::unique_ptr<Job>> waiting;
    for (int i = 1; i <= 32; ++i) {
        waiting.push_back(std::make_unique<Job>(scheduler, JobPriority::Take));
        metrics_->wait_for_depth(JobPriority::Take, i);
    }
    // Job 33 meets a queue of 32 places. The call runs on the test's own thread, so if the job
    // were queued instead of refused the test would hang, as no lane arrives.
    const auto refused = scheduler->admit(request(JobPriority::Take));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AdmissionError::queue_full(std::chrono::milliseconds(500), 32, 32));
    EXPECT_EQ(debug(refused.error()), "QueueFull { retry_after: 500ms, depth: 32, capacity: 32 }");
    EXPECT_THAT(metrics_->rejections(),
                ::testing::ElementsAre(Rejection{JobPriority::Take, "queue_full"}));
    // The refused job must not have pushed out or replaced one of the 32 already waiting.
    EXPECT_EQ(scheduler->load().queues[2].depth, 32u);
}

// A take queue of four places, no lane: the jobs stay where they are put.
TEST_F(SchedulerTest, AtAFullQueueTheNewestJobOfThePartyHoldingTheMostGivesWay) {
    struct Case {
        std::string name;
        std::vector<std::string> waiting;  // the parties of the queued jobs, oldest first
        std::string newcomer;
        std::optional<std::size_t> refused;  // the queued job refused in its place; none: itself
    };
    // Indexes count from 0, oldest first. In the third case a and b hold two places each; a last
    // changed at index 3 and b at index 2, so b changed less lately and gives up its newest job,
    // index 2. In the fourth, b already holds as many as a and so cannot displace anyone.
    const std::vector<Case> cases = {
        {"holding fewer, it takes the heaviest's newest", {"a", "a", "b", "a"}, "b", 3},
        {"holding nothing, it takes the heaviest's newest", {"a", "a", "a", "b"}, "c", 2},
        {"of parties holding as many, the one changed least lately gives its newest",
         {"a", "b", "b", "a"},
         "c",
         2},
        {"holding as many as the heaviest, it is refused", {"a", "b", "b", "a"}, "b", {}},
        {"alone, a party fills the queue", {"a", "a", "a", "a"}, "a", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        metrics_ = std::make_shared<RecordingMetrics>();
        auto config = config_with({});
        // Four places keep the tables short. The limit is set for the take priority alone, and the
        // config is then passed straight to Scheduler::make because make() builds its own.
        config.queue_capacity[app::priority_index(JobPriority::Take)] = 4;
        auto scheduler = Scheduler::make(config, metrics_);
        std::vector<std::unique_ptr<Job>> waiting;
        for (const auto& party : c.waiting) {
            // The party string serves both as the job's name and as its party; jobs of one party
            // are told apart by their position in waiting.
            waiting.push_back(
                std::make_unique<Job>(scheduler, JobPriority::Take, party, nullptr, party));
            metrics_->wait_for_depth(JobPriority::Take, waiting.size());
        }
        const auto full = AdmissionError::queue_full(std::chrono::milliseconds(500), 4, 4);
        std::unique_ptr<Job> newcomer;
        // A newcomer that is refused returns at once and can be admitted directly. One that takes
        // a place goes on waiting, so it needs a Job.
        if (!c.refused) {
            const auto refused = scheduler->admit(request(JobPriority::Take, {}, c.newcomer));
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error(), full);
        } else {
            newcomer = std::make_unique<Job>(scheduler, JobPriority::Take, c.newcomer, nullptr,
                                             c.newcomer);
            // The displaced job gets the same error as a job refused on arrival. Reading its
            // result first means the returned() checks below look at the queue after the exchange.
            ASSERT_FALSE(waiting[*c.refused]->result());
            EXPECT_EQ(waiting[*c.refused]->result().error(), full);
            EXPECT_FALSE(newcomer->returned());
            for (std::size_t i = 0; i < waiting.size(); ++i) {
                // Exactly one queued job may have returned; the rest must still be waiting.
                EXPECT_EQ(waiting[i]->returned(), i == *c.refused) << i;
            }
        }
        EXPECT_THAT(metrics_->rejections(),
                    ::testing::ElementsAre(Rejection{JobPriority::Take, "queue_full"}));
        // The depth stays at four in either outcome: a refusal adds nothing, and a displacement
        // trades one job for another.
        EXPECT_EQ(scheduler->load().queues[2].depth, 4u);
    }
}

// A commit queue of four places, no lane. Jobs are commits, previews longer than a preview
// (waiting as commits), or commits of tokens that have ended, stand for minutes, or stand longer.
TEST_F(SchedulerTest, AtAFullQueueJobsOfEndedTokensAndPreviewsGiveWayFirst) {
    // Commit and Preview jobs carry no token end. The other three are commits whose tokens ended a
    // second ago, end in ten minutes, or end in twenty.
    enum class Kind { Commit, Preview, Ended, Older, Newest };
    struct Queued {
        std::string party;
        // The default lets a row such as {"b"} stand for an ordinary commit.
        Kind kind = Kind::Commit;
    };
    struct Case {
        std::string name;
        std::vector<Queued> waiting;  // oldest first
        Queued newcomer;
        std::optional<std::size_t> refused;  // the queued job refused in its place; none: itself
    };
    using enum Kind;
    // In the first case each party holds one place, so a preview gives way before a commit, and
    // a's at index 1 goes before d's later one at index 3. In the last, a holds three places: its
    // job of the older token, index 1, goes although index 2 is newer, because the newest token's
    // jobs are kept longer.
    const std::vector<Case> cases = {
        {"where each holds one, a commit takes a preview's place",
         {{"b"}, {"a", Preview}, {"c"}, {"d", Preview}},
         {"c"},
         1},
        {"a preview holding nothing takes another's preview, not a commit",
         {{"b"}, {"a", Preview}, {"c"}, {"d", Preview}},
         {"e", Preview},
         1},
        {"a preview whose party holds one is refused where the others hold commits",
         {{"a", Preview}, {"b"}, {"c"}, {"b"}},
         {"a", Preview},
         {}},
        {"a preview holding nothing takes the heaviest's newest commit where no preview waits",
         {{"a"}, {"a"}, {"b"}, {"a"}},
         {"c", Preview},
         3},
        {"a job of an ended token gives way first", {{"a"}, {"b", Ended}, {"a"}, {"a"}}, {"c"}, 1},
        {"a workstation's newest token takes the place of its older one's newest job",
         {{"a", Older}, {"a", Older}, {"a", Older}, {"a", Older}},
         {"a", Newest},
         3},
        {"an older token's job is refused where the newest holds the queue",
         {{"a", Newest}, {"a", Newest}, {"a", Newest}, {"a", Newest}},
         {"a", Older},
         {}},
        {"the heaviest gives up its older token's job before its newest's",
         {{"a", Newest}, {"a", Older}, {"a", Newest}, {"b"}},
         {"c"},
         1},
    };
    // Read once for the whole table, so that jobs of the same kind have exactly the same token end
    // and count as equal in that respect.
    const auto now = std::chrono::steady_clock::now();
    // Builds a Job from a table row. A preview asks as interactive with 31 seconds of audio, one
    // past the 30 second limit, so it waits in the commit queue beside the real commits instead of
    // being refused as too late.
    const auto job = [&](const std::shared_ptr<Scheduler>& scheduler, const Queued& queued) {
        const bool preview = queued.kind == Preview;
        app::TokenStanding token;
        if (queued.kind == Ended || queued.kind == Older || queued.kind == Newest) {
            const auto until = queued.kind == Ended   ? now - std::chrono::seconds(1)
                               : queued.kind == Older ? now + std::chrono::minutes(10)
                                                      : now + std::chrono::minutes(20);
            // The end time is captured by value because the scheduler calls this after the local
            // variable is gone.
            token = [until] { return until; };
        }
        return std::make_unique<Job>(
            scheduler, preview ? JobPriority::Interactive : JobPriority::Commit, queued.party,
            nullptr, queued.party, preview ? std::chrono::seconds(31) : std::chrono::seconds(1),
            std::move(token));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        metrics_ = std::make_shared<RecordingMetrics>();
        auto config = config_with({});
        config.queue_capacity[app::priority_index(JobPriority::Commit)] = 4;
        auto scheduler = Scheduler::make(config, metrics_);
        std::vector<std::unique_ptr<Job>> waiting;
        for (const auto& queued : c.waiting) {
            waiting.push_back(job(scheduler, queued));
            // Previews are awaited at commit depth too, since that is the queue they join.
            metrics_->wait_for_depth(JobPriority::Commit, waiting.size());
        }
        const auto full = AdmissionError::queue_full(std::chrono::milliseconds(500), 4, 4);
        // Here the newcomer runs as a Job even when it is to be refused, so that the row's
        // priority, audio length and token are set in one place.
        auto newcomer = job(scheduler, c.newcomer);
        if (!c.refused) {
            ASSERT_FALSE(newcomer->result());
            EXPECT_EQ(newcomer->result().error(), full);
        } else {
            ASSERT_FALSE(waiting[*c.refused]->result());
            EXPECT_EQ(waiting[*c.refused]->result().error(), full);
            EXPECT_FALSE(newcomer->returned());
        }
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            // When no queued job is to give way, c.refused is empty and the left operand is false,
            // so the optional is not dereferenced and every queued job must still be waiting.
            EXPECT_EQ(waiting[i]->returned(), c.refused && i == *c.refused) << i;
        }
        EXPECT_THAT(metrics_->rejections(),
                    ::testing::ElementsAre(Rejection{JobPriority::Commit, "queue_full"}));
        EXPECT_EQ(scheduler->load().queues[1].depth, 4u);
    }
}

// One lane, held; a's three jobs of a token that ends while they wait, then its job of the token
// it renewed, and b's: once the token has ended, the renewed token's job goes before them.
TEST_F(SchedulerTest, AWorkstationsRenewedTokenGoesBeforeTheJobsOfItsEndedOne) {
    // With one lane held, the order of the later grants shows how the scheduler ranks the four
    // waiting jobs.
    auto scheduler = make({LaneGroup{LaneTarget::default_target(), 1}});
    auto holder = scheduler->admit(request(JobPriority::Take, {}, "holder"));
    ASSERT_TRUE(holder);
    // Both stand as long until the test ends the stolen one.
    const auto renewed_until = std::chrono::steady_clock::now() + std::chrono::hours(1);
    // Shared because the callbacks of three jobs read it, and atomic because they may do so on
    // other threads while the test moves the end into the past.
    auto stolen_until =
        std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>(renewed_until);
    Grants grants;
    std::vector<std::unique_ptr<Job>> jobs;
    // All four jobs belong to party "a" and have the same priority and length, so the token is the
    // only thing besides arrival that can change their order.
    for (const auto* name : {"stolen-1", "stolen-2", "stolen-3", "renewed"}) {
        app::TokenStanding token = [stolen_until] { return stolen_until->load(); };
        if (std::string_view(name) == "renewed") {
            token = [renewed_until] { return renewed_until; };
        }
        jobs.push_back(std::make_unique<Job>(scheduler, JobPriority::Take, name, &grants, "a",
                                             std::chrono::seconds(1), std::move(token)));
        metrics_->wait_for_depth(JobPriority::Take, jobs.size());
    }
    // The token must have ended before the lane is released, since the release triggers the
    // choice. Until this store both tokens end at the same instant and give no reason to prefer
    // "renewed".
    stolen_until->store(std::chrono::steady_clock::now() - std::chrono::seconds(1));
    holder->release();
    std::vector<std::string> order;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        // The returned pair is a temporary, so its permit is destroyed at the end of this
        // statement and the lane passes to the next job.
        order.push_back(grants.next().first);
    }
    // The newest arrival goes first because its token still stands; the jobs of the ended token
    // are still served, in the order they came.
    EXPECT_THAT(order, ::testing::ElementsAre("renewed", "stolen-1", "stolen-2", "stolen-3"));
}

// One lane, held; a's three jobs queued before b's one.
TEST_F(SchedulerTest, WithinAPriorityTheWorkstationServedLeastLatelyGoesFirst) {
    // The holder has a party of its own, so neither a nor b has been served when the lane is
    // released.
    auto scheduler = make({LaneGroup{LaneTarget::default_target(), 1}});
    auto holder = scheduler->admit(request(JobPriority::Take, {}, "holder"));
    ASSERT_TRUE(holder);
    Grants grants;
    std::vector<std::unique_ptr<Job>> jobs;
    for (const auto* name : {"a-1", "a-2", "a-3", "b-1"}) {
        // The first letter of the name is the party: "a-1" gives "a".
        const std::string party(name, 1);
        jobs.push_back(std::make_unique<Job>(scheduler, JobPriority::Take, name, &grants, party));
        metrics_->wait_for_depth(JobPriority::Take, jobs.size());
    }
    holder->release();
    std::vector<std::string> order;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        order.push_back(grants.next().first);  // its permit goes as the next is awaited
    }
    // Neither party has been served at first, so the oldest job, a-1, goes. Then b has waited
    // longer for a turn and b-1 passes a-2 and a-3, which follow once b has nothing left.
    EXPECT_THAT(order, ::testing::ElementsAre("a-1", "b-1", "a-2", "a-3"));
}

// Two lanes; b's job has just ended and a holds a lane, so a's next job waits and its preview is
// refused while b is present between its jobs. Nothing else happens: a's job takes the lane once b
// no longer counts.
TEST_F(SchedulerTest, ALaneKeptForAPartyBetweenItsJobsIsGivenOnceItIsNoLongerPresent) {
    auto scheduler = make({LaneGroup{LaneTarget::default_target(), 2}});
    // Taken before b's job even starts, so the time measured from it can only be longer than the
    // true gap since b ended. That lets the later check compare with kPresentFor without a
    // tolerance.
    const auto b_ended = std::chrono::steady_clock::now();
    // The permit is a temporary that dies within this statement, so b's job starts and ends here
    // and its lane is free again.
    ASSERT_TRUE(scheduler->admit(request(JobPriority::Take, {}, "b")));
    auto held = scheduler->admit(request(JobPriority::Take, {}, "a"));
    ASSERT_TRUE(held);
    Grants grants;
    // One of the two lanes is free, yet this job waits: a already holds the other, and the free
    // one is kept for b.
    Job next(scheduler, JobPriority::Take, "a-2", &grants, "a");
    metrics_->wait_for_depth(JobPriority::Take, 1);
    // The kept lane is closed to a's preview as well, which is refused because it does not queue.
    const auto preview = scheduler->admit(request(JobPriority::Interactive, {}, "a"));
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error().kind, AdmissionError::Kind::TooLate);
    // No permit is released and no lane is added before this, so the grant has to come from the
    // scheduler acting on the passage of time.
    const auto granted = grants.next();
    EXPECT_EQ(granted.first, "a-2");
    EXPECT_GE(std::chrono::steady_clock::now() - b_ended, kPresentFor);
    EXPECT_EQ(scheduler->load().running, 2u);
}

// Batch may use all lanes but one, except that with a single lane it may use that one.
TEST_F(SchedulerTest, BatchLeavesALaneToOthersOnceThereAreTwo) {
    struct Case {
        std::uint64_t lanes;
        std::uint64_t batch_running;
    };
    // One lane allows one batch job, two lanes still one, and three lanes two.
    for (const auto& c : {Case{1, 1}, Case{2, 1}, Case{3, 2}}) {
        SCOPED_TRACE(c.lanes);
        metrics_ = std::make_shared<RecordingMetrics>();
        auto scheduler = make({LaneGroup{LaneTarget::default_target(), c.lanes}});
        Grants grants;
        std::vector<std::unique_ptr<Job>> jobs;
        // Starts one job more than there are lanes, so at least one batch job would have to wait
        // even without the limit. The jobs are interchangeable, so their arrival order is not
        // fixed.
        for (std::uint64_t i = 0; i <= c.lanes; ++i) {
            jobs.push_back(std::make_unique<Job>(scheduler, JobPriority::Batch, "batch", &grants));
        }
        // Keeps the permits alive. If they were dropped, each freed lane would go to another batch
        // job and the running count would mean nothing.
        std::vector<app::Permit> batch;
        for (std::uint64_t i = 0; i < c.batch_running; ++i) {
            batch.push_back(grants.next().second);
        }
        // With three lanes, four jobs are started and two run, so two must be waiting. This also
        // makes sure that all of them have arrived before running is checked.
        metrics_->wait_for_depth(JobPriority::Batch, c.lanes + 1 - c.batch_running);
        EXPECT_EQ(scheduler->load().running, c.batch_running);

        // A lane that batch leaves free serves a take job at once.
        Job take(scheduler, JobPriority::Take, "take", &grants);
        // With two or three lanes the spare one goes to the take job. With one lane the take job
        // waits, as a running batch job is not interrupted for it.
        if (c.batch_running < c.lanes) {
            EXPECT_EQ(grants.next().first, "take");
        } else {
            metrics_->wait_for_depth(JobPriority::Take, 1);
            EXPECT_FALSE(take.returned());
        }
    }
}

// A cancelled job must leave both the queue and the reported depth at once, without waiting for a
// lane.
TEST_F(SchedulerTest, CancellingAWaitingJobFreesItsPlaceAndTheGauge) {
    auto scheduler = make({LaneGroup{LaneTarget::default_target(), 1}});
    auto running = scheduler->admit(request(JobPriority::Commit));
    ASSERT_TRUE(running);

    Grants grants;
    Job cancelled(scheduler, JobPriority::Commit, "cancelled", &grants);
    metrics_->wait_for_depth(JobPriority::Commit, 1);
    // Queued behind the job to be cancelled, to show that removing an entry ahead of it does not
    // cost it its turn.
    Job later(scheduler, JobPriority::Commit, "later", &grants);
    metrics_->wait_for_depth(JobPriority::Commit, 2);

    cancelled.cancel();
    ASSERT_FALSE(cancelled.result());
    EXPECT_EQ(cancelled.result().error(), AdmissionError::cancelled());
    // The reported gauge and the scheduler's own count are checked separately, because one could
    // be updated without the other.
    EXPECT_EQ(metrics_->depth(JobPriority::Commit), 1u);
    EXPECT_EQ(scheduler->load().queues[1].depth, 1u);
    EXPECT_THAT(metrics_->rejections(),
                ::testing::ElementsAre(Rejection{JobPriority::Commit, "cancelled"}));

    // Dropping the running job's permit gives its lane to the job that stayed.
    running->release();
    // The structured binding keeps the permit alive to the end of the test, so the lane stays with
    // "later" during the checks.
    auto [name, permit] = grants.next();
    EXPECT_EQ(name, "later");
    EXPECT_EQ(metrics_->depth(JobPriority::Commit), 0u);
}

// The lane is free, so the request would be granted if the stop were not looked at first. A
// running count of zero shows that no lane was taken.
TEST_F(SchedulerTest, AnAlreadyCancelledRequestIsRefusedWithoutQueueing) {
    auto scheduler = make({LaneGroup{LaneTarget::default_target(), 1}});
    std::stop_source stop;
    stop.request_stop();
    const auto refused = scheduler->admit(request(JobPriority::Take, stop.get_token()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AdmissionError::cancelled());
    EXPECT_EQ(scheduler->load().running, 0u);
}

TEST_F(SchedulerTest, APermitFreesItsLaneWhenDroppedOnAnotherThread) {
    auto scheduler = make({LaneGroup{card("gpu-0"), 1}});
    auto permit = scheduler->admit(request(JobPriority::Take));
    ASSERT_TRUE(permit);
    // The waiting time differs from run to run, so the pattern accepts any number with any of the
    // four units.
    EXPECT_THAT(app::to_string(*permit),
                ::testing::MatchesRegex(R"(Permit\(take on gpu-0, waited [0-9.]+(ns|µs|ms|s)\))"));
    // The permit moves into the closure and is destroyed with it when the thread ends, not here.
    // The join comes before the counts are read.
    std::thread([p = std::move(*permit)] {}).join();
    EXPECT_EQ(scheduler->load().running, 0u);
    EXPECT_EQ(scheduler->load().cards[0].running, 0u);
    // The total and the card's count are back to zero, and this admission shows that the lane can
    // really be given again; it would block if it could not.
    EXPECT_TRUE(scheduler->admit(request(JobPriority::Take)));
}

// Taking a card out of the lane list stops new work on it, but its entry remains until its last
// decode ends.
TEST_F(SchedulerTest, ARemovedCardServesItsDecodesThenDisappearsAndDrainedReturns) {
    auto scheduler = make({LaneGroup{card("gpu-0"), 2}});
    auto one = scheduler->admit(request(JobPriority::Take));
    auto two = scheduler->admit(request(JobPriority::Take));
    ASSERT_TRUE(one && two);

    scheduler->set_lanes({LaneGroup{card("gpu-1"), 1}});
    auto load = scheduler->load();
    ASSERT_EQ(load.cards.size(), 2u);
    // The cards named in the new list come first; a removed card that is still busy follows them
    // with on set to false.
    EXPECT_EQ(load.cards[0].target, card("gpu-1"));
    EXPECT_EQ(load.cards[1].target, card("gpu-0"));
    EXPECT_FALSE(load.cards[1].on);
    EXPECT_EQ(load.cards[1].running, 2u);
    EXPECT_EQ(load.lanes, 1u);  // lanes count only groups that are on

    // New work goes to the card that stays, never to the one that left.
    auto three = scheduler->admit(request(JobPriority::Take));
    // Two take decodes are still running, but on a card that is off, so they do not count against
    // the take limit for the single lane on gpu-1.
    ASSERT_TRUE(three);
    EXPECT_EQ(three->target(), card("gpu-1"));

    // Atomic because the waiter thread writes it while this thread reads it.
    std::atomic<bool> drained = false;
    std::thread waiter([&] {
        // The empty stop token cannot be triggered, so this call can end only when gpu-0 has no
        // decodes left.
        scheduler->drained(card("gpu-0"), {});
        drained = true;
    });
    one->release();
    // One decode still runs on gpu-0, so drained() must not have returned, however the two threads
    // are timed.
    EXPECT_FALSE(drained);
    EXPECT_EQ(scheduler->load().cards.size(), 2u);
    two->release();
    // The join guarantees that drained() has returned and the flag is set before it is read.
    waiter.join();
    EXPECT_TRUE(drained);
    load = scheduler->load();
    ASSERT_EQ(load.cards.size(), 1u);
    EXPECT_EQ(load.cards[0].target, card("gpu-1"));

    // A target that is not listed counts as drained.
    scheduler->drained(card("gpu-7"), {});
}

// Stopping the wait ends only the wait: the decode on the card goes on.
TEST_F(SchedulerTest, DrainedReturnsEarlyWhenItsCallerStops) {
    auto scheduler = make({LaneGroup{card("gpu-0"), 1}});
    auto busy = scheduler->admit(request(JobPriority::Take));
    ASSERT_TRUE(busy);
    std::stop_source stop;
    std::thread waiter([&] { scheduler->drained(card("gpu-0"), stop.get_token()); });
    // The stop may come before or after the waiter has begun to wait; drained() has to return in
    // both orders.
    stop.request_stop();
    waiter.join();
    EXPECT_EQ(scheduler->load().cards[0].running, 1u);
}

TEST_F(SchedulerTest, ACardThatStaysKeepsItsRunningCountWhenItsLanesChange) {
    auto scheduler = make({LaneGroup{card("gpu-0"), 2}});
    auto one = scheduler->admit(request(JobPriority::Take));
    ASSERT_TRUE(one);
    // The processor is listed first, which moves gpu-0 from index 0 to index 1. Its running count
    // must therefore follow the target and not the position.
    scheduler->set_lanes({LaneGroup{LaneTarget::processor(), 1}, LaneGroup{card("gpu-0"), 3}});
    const auto load = scheduler->load();
    ASSERT_EQ(load.cards.size(), 2u);
    EXPECT_EQ(load.cards[1].target, card("gpu-0"));
    EXPECT_EQ(load.cards[1].lanes, 3u);
    EXPECT_EQ(load.cards[1].running, 1u);
    EXPECT_TRUE(load.cards[1].on);
    // One processor lane and three on gpu-0 make four, including the lane already in use.
    EXPECT_EQ(load.lanes, 4u);
}

// Draining ends every wait with an error, but a job that already has its permit keeps its lane
// until it lets go.
TEST_F(SchedulerTest, DrainTellsWaitingJobsAndRefusesNewOnesWhileRunningDecodesGoOn) {
    auto scheduler = make({LaneGroup{LaneTarget::default_target(), 1}});
    auto running = scheduler->admit(request(JobPriority::Take));
    ASSERT_TRUE(running);
    Job commit(scheduler, JobPriority::Commit);
    metrics_->wait_for_depth(JobPriority::Commit, 1);
    Job take(scheduler, JobPriority::Take);
    metrics_->wait_for_depth(JobPriority::Take, 1);

    // The lane is still held, so the two waiting jobs can return only because of this call.
    scheduler->drain();
    EXPECT_EQ(commit.result().error(), AdmissionError::draining());
    EXPECT_EQ(take.result().error(), AdmissionError::draining());
    EXPECT_EQ(metrics_->depth(JobPriority::Commit), 0u);
    EXPECT_EQ(scheduler->load().running, 1u);

    // Called directly, because after drain() a new job is refused without queueing.
    const auto late = scheduler->admit(request(JobPriority::Batch));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), AdmissionError::draining());
    // A permit can still be returned after draining, and the running count falls as usual.
    running->release();
    EXPECT_EQ(scheduler->load().running, 0u);
    // Compared without order because the test does not fix which of the two waiting jobs is
    // recorded first.
    EXPECT_THAT(metrics_->rejections(),
                ::testing::UnorderedElementsAre(Rejection{JobPriority::Commit, "draining"},
                                                Rejection{JobPriority::Take, "draining"},
                                                Rejection{JobPriority::Batch, "draining"}));
}

// Counts how many waiting threads were woken, to check that a freed lane does not rouse the whole
// queue.
TEST_F(SchedulerTest, AFreedLaneWakesOnlyTheJobThatGetsIt) {
    auto scheduler = make({LaneGroup{LaneTarget::default_target(), 1}});
    auto holder = scheduler->admit(request(JobPriority::Take));
    ASSERT_TRUE(holder);
    Grants grants;
    std::vector<std::unique_ptr<Job>> jobs;
    for (int i = 1; i <= 16; ++i) {
        jobs.push_back(std::make_unique<Job>(scheduler, JobPriority::Take, "take", &grants));
        metrics_->wait_for_depth(JobPriority::Take, i);
    }
    holder->release();
    // The holder's release makes the first grant. Each of these four passes reads one and releases
    // it, which makes the next, so grants two to five come from here.
    for (int i = 0; i < 4; ++i) {
        grants.next().second.release();
    }
    // Holding the fifth permit keeps the lane taken, so a sixth job cannot be woken before the
    // count is read. The holder was admitted without waiting and adds no wakeup.
    const auto last = grants.next();
    // Five lanes given, five threads woken: the other eleven slept through it.
    EXPECT_EQ(scheduler->wakeups(), 5u);
}

// Keeps the fields of every event that names a lock.
class GuardedLocks final : public domain::log::Sink {
  public:
    // Accepts every level, so an event about a lock is not filtered out whatever level it is
    // logged at.
    bool enabled(domain::log::Level, std::string_view) override { return true; }
    void write(domain::log::Level, std::string_view, std::string_view,
               std::span<const domain::log::Field> fields) override {
        // Events may be written from another thread than the one that reads the names, so both
        // sides take the mutex.
        std::scoped_lock lock(mutex_);
        for (const auto& field : fields) {
            if (field.name == "guarded") {
                // The span only views the caller's fields, so the value is stored as a string that
                // outlives the call.
                named_.push_back(field.value);
            }
        }
    }
    // Returns a copy made under the lock, which the caller can then inspect without holding it.
    std::vector<std::string> named() {
        std::scoped_lock lock(mutex_);
        return named_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> named_;
};

// A fault while the lock is held: when the job joins its queue, or when it is granted its lane.
TEST_F(SchedulerTest, AHolderThatThrewLeavesTheSchedulerWorking) {
    // The lane is free, yet the job still reports a depth twice: on joining the queue and on
    // leaving it with its grant. Failing report 1 or 2 therefore puts the throw in one step or the
    // other.
    for (const int failing_report : {1, 2}) {
        SCOPED_TRACE(failing_report);
        auto sink = std::make_shared<GuardedLocks>();
        domain::log::set_sink(sink);
        auto scheduler = make({LaneGroup{LaneTarget::default_target(), 1}});
        // The counter is not reset between cases, so the check below is made against its value
        // before the fault.
        const auto before = app::panic_count();
        metrics_->throw_on_depth_report(failing_report);
        // The exception has to reach the caller of admit. The cast discards the result, which
        // would not exist anyway once it throws.
        EXPECT_THROW((void)scheduler->admit(request(JobPriority::Take)), std::runtime_error);

        // The failed job left neither an entry nor a taken lane behind, and the next
        // acquisitions count the marked lock.
        const auto load = scheduler->load();
        // These stop the test on failure because the admission below would wait forever behind an
        // entry or a lane left over from the failed job.
        ASSERT_EQ(load.queues[2].depth, 0u);
        ASSERT_EQ(load.running, 0u);
        ASSERT_EQ(load.cards[0].running, 0u);
        EXPECT_TRUE(scheduler->admit(request(JobPriority::Take)));
        // load() and the admission each take the lock after the fault, which gives at least two.
        // Returning the permit may take it again, so the check is a lower bound.
        EXPECT_GE(app::panic_count(), before + 2);
        domain::log::set_sink(nullptr);
        const auto named = sink->named();
        EXPECT_GE(named.size(), 2u);
        // Each() also passes on an empty list, so the size check before it is what proves that
        // lock events were recorded at all.
        EXPECT_THAT(named, ::testing::Each(std::string("the scheduler")));
    }
}

}  // namespace
}  // namespace velmarin::infra
