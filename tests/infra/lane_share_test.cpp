#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <numeric>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "infra/scheduler_state.hpp"
#include "testing/support/wait.hpp"

namespace velmarin::infra {
namespace {

using app::JobPriority;
using Clock = LaneTime::Clock;
using namespace std::chrono_literals;

// A range of lengths, drawn from uniformly.
struct Span {
    Clock::duration least{};
    Clock::duration most{};
};

struct ShareCase {
    std::string name;
    std::uint64_t lanes = 2;
    std::uint64_t previewers = 1;  // workstations each keeping two 60 s previews ready
    Span preview;                  // how long a preview's decode holds its lane
    Span resend;                   // from a preview's end until its next arrives
    Span dictation;                // how long another's 1 s dictation holds its lane
    std::uint64_t fleet = 20;      // the other workstations
    Span every{8s, 12s};           // from one of their dictations to its next
};

// The scheduler's state on a clock of its own: jobs arrive at drawn moments and hold their lane
// for drawn lengths, and lanes are handed out as the scheduler does after every change, and again
// when a lane kept for a workstation present between its dictations is kept no longer.
class Practice {
  public:
    Practice(const ShareCase& c, std::uint64_t seed) : case_(c), random_(seed) {
        state_.groups = {{domain::LaneTarget::default_target(), c.lanes, 0, true}};
        share_ = std::max<std::uint64_t>(1, c.lanes / (c.fleet + c.previewers));
        previewers_.resize(c.previewers);
        ended_.resize(c.fleet);
        active_.resize(c.fleet);
    }

    void run(Clock::duration length) {
        const auto start = Clock::time_point{} + 24h;
        for (std::uint64_t w = 0; w < case_.previewers; ++w) {
            for (int loop = 0; loop < 2; ++loop) {
                at(start, [this, w](Clock::time_point now) { preview(w, now); });
            }
        }
        for (std::uint64_t w = 0; w < case_.fleet; ++w) {
            at(start + draw({0s, 10s}), [this, w](Clock::time_point now) { dictate(w, now); });
        }
        while (!events_.empty() && events_.top().when < start + length) {
            auto event = events_.top();
            events_.pop();
            event.what(event.when);
            dispatch(event.when);
        }
    }

    std::uint64_t dictations = 0;
    // The longest another workstation's dictation waited for a lane.
    Clock::duration longest_wait{};
    // The most decodes of one previewing workstation that began while one dictation waited.
    std::uint64_t most_gone_before = 0;
    // Lanes a preview took past its workstation's share, or past one share for the previews
    // together, that left fewer lanes free than the shares of the workstations present between
    // their dictations (their last ended within kPresentFor and nothing of theirs waits or runs).
    std::uint64_t taken_past_share = 0;
    // Moments, after the lanes were handed out, at which another's dictation waited while previews
    // held every lane.
    std::uint64_t every_lane_previews = 0;

  private:
    struct Job {
        Waiter waiter;
        std::optional<std::uint64_t> previewer;
        std::optional<std::uint64_t> workstation;
        Clock::time_point arrived{};
        std::vector<std::uint64_t> gone_before;  // by previewer, while it waited
    };
    struct Event {
        Clock::time_point when;
        std::uint64_t order = 0;
        std::function<void(Clock::time_point)> what;
        bool operator>(const Event& other) const {
            return std::tie(when, order) > std::tie(other.when, other.order);
        }
    };

    Clock::duration draw(Span span) {
        std::uniform_int_distribution<Clock::rep> within(span.least.count(), span.most.count());
        return Clock::duration(within(random_));
    }

    void at(Clock::time_point when, std::function<void(Clock::time_point)> what) {
        events_.push({when, order_++, std::move(what)});
    }

    Job& join(JobPriority priority, bool preview, const std::string& party, Clock::time_point now) {
        auto& job = jobs_.emplace_back();
        job.waiter.priority = priority;
        job.waiter.ticket = jobs_.size();
        job.waiter.preview = preview;
        job.arrived = now;
        job.gone_before.resize(case_.previewers);
        enqueue(state_, job.waiter, party, now);
        waiting_.push_back(&job);
        return job;
    }

    void preview(std::uint64_t w, Clock::time_point now) {
        // Interactive and longer than a preview: it waits as a commit.
        join(JobPriority::Commit, true, "previewer-" + std::to_string(w), now).previewer = w;
    }

    void dictate(std::uint64_t w, Clock::time_point now) {
        auto& job = join(JobPriority::Take, false, "workstation-" + std::to_string(w), now);
        job.workstation = w;
        ++active_[w];
        at(now + draw(case_.every), [this, w](Clock::time_point then) { dictate(w, then); });
    }

    void dispatch(Clock::time_point now) {
        while (const auto pick = next_up(state_, 5, now)) {
            Waiter* waiter = grant(state_, *pick, now);
            const auto found =
                std::ranges::find_if(waiting_, [&](Job* j) { return &j->waiter == waiter; });
            Job& job = **found;
            waiting_.erase(found);
            if (job.previewer) {
                ++previewers_[*job.previewer];
                for (Job* other : waiting_) {
                    ++other->gone_before[*job.previewer];
                }
                const auto all =
                    std::accumulate(previewers_.begin(), previewers_.end(), std::uint64_t{0});
                if ((previewers_[*job.previewer] > share_ || all > share_) &&
                    free_lanes() < share_ * present(now)) {
                    ++taken_past_share;
                }
            } else {
                ++dictations;
                longest_wait = std::max(longest_wait, now - job.arrived);
                most_gone_before = std::max(most_gone_before, std::ranges::max(job.gone_before));
            }
            const auto length = draw(job.previewer ? case_.preview : case_.dictation);
            at(now + length, [this, &job](Clock::time_point then) { end(job, then); });
        }
        const bool dictation_waits =
            std::ranges::any_of(waiting_, [](Job* j) { return !j->previewer; });
        const auto previews =
            std::accumulate(previewers_.begin(), previewers_.end(), std::uint64_t{0});
        if (dictation_waits && previews == state_.groups.front().lanes) {
            ++every_lane_previews;
        }
        if (const auto until = lane_kept_until(state_, now); until && until != kept_until_) {
            kept_until_ = until;
            at(*until, [](Clock::time_point) {});
        }
    }

    std::uint64_t free_lanes() const {
        const auto& group = state_.groups.front();
        return group.lanes - group.running;
    }

    std::uint64_t present(Clock::time_point now) const {
        std::uint64_t count = 0;
        for (std::size_t w = 0; w < ended_.size(); ++w) {
            count += active_[w] == 0 && ended_[w] && now - *ended_[w] < kPresentFor ? 1 : 0;
        }
        return count;
    }

    void end(Job& job, Clock::time_point now) {
        auto& waiter = job.waiter;
        release_lane(state_, waiter.priority, waiter.target, waiter.party, waiter.preview, now);
        if (job.workstation) {
            ended_[*job.workstation] = now;
            --active_[*job.workstation];
        }
        if (job.previewer) {
            --previewers_[*job.previewer];
            at(now + draw(case_.resend),
               [this, w = *job.previewer](Clock::time_point then) { preview(w, then); });
        }
    }

    const ShareCase& case_;
    std::mt19937_64 random_;
    SchedulerState state_;
    std::uint64_t share_ = 1;
    std::deque<Job> jobs_;
    std::vector<Job*> waiting_;
    std::vector<std::uint64_t> previewers_;  // lanes each previewing workstation holds
    std::vector<std::optional<Clock::time_point>> ended_;  // each workstation's last dictation
    std::vector<std::uint64_t> active_;  // each workstation's dictations waiting or running
    std::priority_queue<Event, std::vector<Event>, std::greater<>> events_;
    std::uint64_t order_ = 0;
    std::optional<Clock::time_point> kept_until_;
};

// Workstations each keep two 60 s previews ready at every moment (each sent again as its decode
// ends), beside others whose 1 s dictations come at random (20 about every 10 s, or a quiet
// practice's few, with nobody present between them). Previews never hold every lane while
// another's dictation waits, whenever it comes. Previews take no
// lane past their share (their workstation's, and one for the previews together) that the
// workstations present between their dictations would find held, and each previewing workstation
// delays another's dictation by at most one decode: at most one decode of each begins while the
// dictation waits, which waits no longer than one preview decode per previewing workstation.
TEST(LaneShare, LongPreviewsHoldAtMostTheirShareWhileOthersDictate) {
    const std::vector<ShareCase> cases = {
        {.name = "two lanes, previews sent again at once",
         .preview = {2500ms, 3000ms},
         .resend = {0ms, 0ms},
         .dictation = {80ms, 150ms}},
        {.name = "two lanes, previews arriving just after a lane frees",
         .preview = {2500ms, 3000ms},
         .resend = {1ms, 30ms},
         .dictation = {80ms, 150ms}},
        {.name = "two lanes on a busy processor",
         .preview = {3000ms, 8000ms},
         .resend = {0ms, 30ms},
         .dictation = {150ms, 500ms}},
        {.name = "three lanes",
         .lanes = 3,
         .preview = {2500ms, 6000ms},
         .resend = {0ms, 30ms},
         .dictation = {80ms, 600ms}},
        {.name = "four lanes",
         .lanes = 4,
         .preview = {2500ms, 6000ms},
         .resend = {0ms, 30ms},
         .dictation = {80ms, 600ms}},
        {.name = "two lanes, four previewing workstations",
         .previewers = 4,
         .preview = {2500ms, 3000ms},
         .resend = {0ms, 30ms},
         .dictation = {80ms, 150ms}},
        {.name = "four lanes, four previewing workstations",
         .lanes = 4,
         .previewers = 4,
         .preview = {2500ms, 6000ms},
         .resend = {0ms, 30ms},
         .dictation = {80ms, 600ms}},
        {.name = "two lanes, a quiet practice: nobody else present when a dictation comes",
         .preview = {2500ms, 3000ms},
         .resend = {0ms, 30ms},
         .dictation = {80ms, 150ms},
         .fleet = 3,
         .every = {15s, 40s}},
        {.name = "three lanes, a quiet practice",
         .lanes = 3,
         .preview = {2500ms, 6000ms},
         .resend = {0ms, 30ms},
         .dictation = {80ms, 600ms},
         .fleet = 3,
         .every = {15s, 40s}},
    };
    const auto seed = velmarin::testing::test_seed("LaneShare");
    for (const auto& c : cases) {
        Practice practice(c, seed);
        practice.run(600s);
        EXPECT_GT(practice.dictations, static_cast<std::uint64_t>(600s / c.every.most) * c.fleet)
            << c.name;
        EXPECT_LE(practice.longest_wait, c.preview.most * c.previewers) << c.name;
        EXPECT_LE(practice.most_gone_before, 1u) << c.name;
        EXPECT_EQ(practice.taken_past_share, 0u) << c.name;
        EXPECT_EQ(practice.every_lane_previews, 0u) << c.name;
    }
}

}  // namespace
}  // namespace velmarin::infra
