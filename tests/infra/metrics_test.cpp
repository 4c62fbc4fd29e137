/*
 * Pins the Prometheus text that Metrics renders, comparing the whole page or lines picked out by
 * prefix. Events reach Metrics either from direct calls with fixed durations and reasons, or from
 * a real Scheduler that was given it at construction. Card rows take another path: rendering reads
 * them from a scheduler attached as lane source, so that scheduler must still be alive when the
 * page is rendered. Schedulers built by scheduler_with report their own events to a separate
 * recorder, which keeps expected counts to what the test fed in.
 */
#include "infra/metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "app/sync/panic_counter.hpp"
#include "infra/scheduler.hpp"
#include "scheduler_support.hpp"
#include "testing/support/wait.hpp"

namespace velmarin::infra {
namespace {

using namespace std::chrono_literals;
using app::JobPriority;
using domain::LaneGroup;
using domain::LaneTarget;
using testing::card;
using testing::config_with;
using testing::RecordingMetrics;
using testing::request;

// Takes the live panic count instead of a fixed 0: the count belongs to the process, not to a
// Metrics object, so a test run earlier in the same binary may have raised it.
std::string panics_lines() {
    return "# HELP velmarin_panics_total Tasks that panicked since this process started.\n"
           "# TYPE velmarin_panics_total counter\n"
           "velmarin_panics_total " +
           std::to_string(app::panic_count()) + "\n";
}

// The lines of a text that start with the prefix.
std::vector<std::string> lines_starting(const std::string& text, std::string_view prefix) {
    // getline strips the newline, so expected lines are written without one. A prefix also matches
    // longer names: "velmarin_queue_depth" picks up the velmarin_queue_depth_peak rows too, while
    // a trailing "{" limits it to one metric.
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(prefix)) {
            found.push_back(line);
        }
    }
    return found;
}

// The RecordingMetrics passed here is not the Metrics under test, so an admit on this scheduler
// adds nothing to the rendered job counters. Its lanes show only once it is attached as a lane
// source.
std::shared_ptr<Scheduler> scheduler_with(std::vector<LaneGroup> groups) {
    return Scheduler::make(config_with(std::move(groups)), std::make_shared<RecordingMetrics>());
}

// Exact equality also fixes the order of sections and priorities and the final newline. The
// accelerated and card sections are absent until something sets or attaches them, whereas the
// rejected section keeps its HELP and TYPE lines without rows, as it has rows only for reasons
// seen.
TEST(MetricsText, AFreshRecordShowsZeroRowsAndNoOptionalSections) {
    const Metrics metrics;
    EXPECT_EQ(metrics.render_metrics(),
              panics_lines() +
                  "# HELP velmarin_jobs_admitted_total Jobs that were given a lane.\n"
                  "# TYPE velmarin_jobs_admitted_total counter\n"
                  "velmarin_jobs_admitted_total{priority=\"interactive\"} 0\n"
                  "velmarin_jobs_admitted_total{priority=\"commit\"} 0\n"
                  "velmarin_jobs_admitted_total{priority=\"take\"} 0\n"
                  "velmarin_jobs_admitted_total{priority=\"batch\"} 0\n"
                  "# HELP velmarin_jobs_finished_total Jobs that produced a transcript.\n"
                  "# TYPE velmarin_jobs_finished_total counter\n"
                  "velmarin_jobs_finished_total{priority=\"interactive\"} 0\n"
                  "velmarin_jobs_finished_total{priority=\"commit\"} 0\n"
                  "velmarin_jobs_finished_total{priority=\"take\"} 0\n"
                  "velmarin_jobs_finished_total{priority=\"batch\"} 0\n"
                  "# HELP velmarin_wait_seconds_total Time jobs spent queued before decoding.\n"
                  "# TYPE velmarin_wait_seconds_total counter\n"
                  "velmarin_wait_seconds_total{priority=\"interactive\"} 0\n"
                  "velmarin_wait_seconds_total{priority=\"commit\"} 0\n"
                  "velmarin_wait_seconds_total{priority=\"take\"} 0\n"
                  "velmarin_wait_seconds_total{priority=\"batch\"} 0\n"
                  "# HELP velmarin_decode_seconds_total Time spent decoding.\n"
                  "# TYPE velmarin_decode_seconds_total counter\n"
                  "velmarin_decode_seconds_total{priority=\"interactive\"} 0\n"
                  "velmarin_decode_seconds_total{priority=\"commit\"} 0\n"
                  "velmarin_decode_seconds_total{priority=\"take\"} 0\n"
                  "velmarin_decode_seconds_total{priority=\"batch\"} 0\n"
                  "# HELP velmarin_audio_seconds_total Audio decoded.\n"
                  "# TYPE velmarin_audio_seconds_total counter\n"
                  "velmarin_audio_seconds_total{priority=\"interactive\"} 0\n"
                  "velmarin_audio_seconds_total{priority=\"commit\"} 0\n"
                  "velmarin_audio_seconds_total{priority=\"take\"} 0\n"
                  "velmarin_audio_seconds_total{priority=\"batch\"} 0\n"
                  "# HELP velmarin_queue_depth Jobs waiting right now.\n"
                  "# TYPE velmarin_queue_depth gauge\n"
                  "velmarin_queue_depth{priority=\"interactive\"} 0\n"
                  "velmarin_queue_depth{priority=\"commit\"} 0\n"
                  "velmarin_queue_depth{priority=\"take\"} 0\n"
                  "velmarin_queue_depth{priority=\"batch\"} 0\n"
                  "# HELP velmarin_queue_depth_peak The deepest this queue has been.\n"
                  "# TYPE velmarin_queue_depth_peak gauge\n"
                  "velmarin_queue_depth_peak{priority=\"interactive\"} 0\n"
                  "velmarin_queue_depth_peak{priority=\"commit\"} 0\n"
                  "velmarin_queue_depth_peak{priority=\"take\"} 0\n"
                  "velmarin_queue_depth_peak{priority=\"batch\"} 0\n"
                  "# HELP velmarin_jobs_rejected_total Jobs refused or failed, by reason.\n"
                  "# TYPE velmarin_jobs_rejected_total counter\n");
}

// A short run through a real scheduler: a card leaves with a decode still on it, a queue rises and
// falls, jobs finish, some are refused.
TEST(MetricsText, AScriptedRunRendersExactly) {
    Metrics metrics;
    metrics.set_accelerated(true);
    auto scheduler = scheduler_with({LaneGroup{card("gpu-0"), 2}});
    metrics.attach_lane_source(scheduler);
    // The result is held in a local to the end of the test, so that the decode is still on gpu-0
    // when the page is rendered.
    auto running = scheduler->admit(request(JobPriority::Take));
    ASSERT_TRUE(running);
    // Replaces the lanes while the job holds one of the old ones. gpu-0 is no longer configured
    // but still gets its rows, with lanes 0 and running 1, listed after the processor.
    scheduler->set_lanes({LaneGroup{LaneTarget::processor(), 1}});

    // The gauge keeps the last depth and the peak the highest: Take is told 5 and then 2, so the
    // page shows depth 2 and peak 5.
    metrics.queue_depth(JobPriority::Take, 5);
    metrics.queue_depth(JobPriority::Take, 2);
    metrics.queue_depth(JobPriority::Commit, 1);
    // Waits add up per priority without the part below a millisecond: 1500 ms plus 2.999 ms gives
    // 1.502 for Take, not 1.503. Take's admitted count is 2, because the scheduler's own admit
    // went to the recorder.
    metrics.admitted(JobPriority::Take, 1500ms);
    metrics.admitted(JobPriority::Take, 2ms + 999us);
    metrics.admitted(JobPriority::Commit, 250ms);
    // The first duration is the audio length, the second the decode time: Take gets 12.345 audio
    // seconds, and its 2.0005 s of decoding shows as 2.
    metrics.finished(JobPriority::Take, 12345ms, 2s + 500us);
    metrics.finished(JobPriority::Commit, 3s, 1ms);
    // Equal reasons within a priority share a row, so queue_full reaches 2 for Commit. Rows follow
    // priority order, not report order, which puts Interactive first; within Commit, queue_full
    // stands before cancelled, so reasons are not sorted by name.
    metrics.rejected(JobPriority::Commit, "queue_full");
    metrics.rejected(JobPriority::Commit, "cancelled");
    metrics.rejected(JobPriority::Commit, "queue_full");
    metrics.rejected(JobPriority::Interactive, "too_late");
    // refused feeds the same velmarin_jobs_rejected_total rows as rejected does.
    metrics.refused(JobPriority::Batch, "decode_failed");

    EXPECT_EQ(metrics.render_metrics(),
              panics_lines() +
                  "# HELP velmarin_compute_accelerated Whether decoding runs on anything but the "
                  "processor.\n"
                  "# TYPE velmarin_compute_accelerated gauge\n"
                  "velmarin_compute_accelerated 1\n"
                  "# HELP velmarin_jobs_admitted_total Jobs that were given a lane.\n"
                  "# TYPE velmarin_jobs_admitted_total counter\n"
                  "velmarin_jobs_admitted_total{priority=\"interactive\"} 0\n"
                  "velmarin_jobs_admitted_total{priority=\"commit\"} 1\n"
                  "velmarin_jobs_admitted_total{priority=\"take\"} 2\n"
                  "velmarin_jobs_admitted_total{priority=\"batch\"} 0\n"
                  "# HELP velmarin_jobs_finished_total Jobs that produced a transcript.\n"
                  "# TYPE velmarin_jobs_finished_total counter\n"
                  "velmarin_jobs_finished_total{priority=\"interactive\"} 0\n"
                  "velmarin_jobs_finished_total{priority=\"commit\"} 1\n"
                  "velmarin_jobs_finished_total{priority=\"take\"} 1\n"
                  "velmarin_jobs_finished_total{priority=\"batch\"} 0\n"
                  "# HELP velmarin_wait_seconds_total Time jobs spent queued before decoding.\n"
                  "# TYPE velmarin_wait_seconds_total counter\n"
                  "velmarin_wait_seconds_total{priority=\"interactive\"} 0\n"
                  "velmarin_wait_seconds_total{priority=\"commit\"} 0.25\n"
                  "velmarin_wait_seconds_total{priority=\"take\"} 1.502\n"
                  "velmarin_wait_seconds_total{priority=\"batch\"} 0\n"
                  "# HELP velmarin_decode_seconds_total Time spent decoding.\n"
                  "# TYPE velmarin_decode_seconds_total counter\n"
                  "velmarin_decode_seconds_total{priority=\"interactive\"} 0\n"
                  "velmarin_decode_seconds_total{priority=\"commit\"} 0.001\n"
                  "velmarin_decode_seconds_total{priority=\"take\"} 2\n"
                  "velmarin_decode_seconds_total{priority=\"batch\"} 0\n"
                  "# HELP velmarin_audio_seconds_total Audio decoded.\n"
                  "# TYPE velmarin_audio_seconds_total counter\n"
                  "velmarin_audio_seconds_total{priority=\"interactive\"} 0\n"
                  "velmarin_audio_seconds_total{priority=\"commit\"} 3\n"
                  "velmarin_audio_seconds_total{priority=\"take\"} 12.345\n"
                  "velmarin_audio_seconds_total{priority=\"batch\"} 0\n"
                  "# HELP velmarin_queue_depth Jobs waiting right now.\n"
                  "# TYPE velmarin_queue_depth gauge\n"
                  "velmarin_queue_depth{priority=\"interactive\"} 0\n"
                  "velmarin_queue_depth{priority=\"commit\"} 1\n"
                  "velmarin_queue_depth{priority=\"take\"} 2\n"
                  "velmarin_queue_depth{priority=\"batch\"} 0\n"
                  "# HELP velmarin_queue_depth_peak The deepest this queue has been.\n"
                  "# TYPE velmarin_queue_depth_peak gauge\n"
                  "velmarin_queue_depth_peak{priority=\"interactive\"} 0\n"
                  "velmarin_queue_depth_peak{priority=\"commit\"} 1\n"
                  "velmarin_queue_depth_peak{priority=\"take\"} 5\n"
                  "velmarin_queue_depth_peak{priority=\"batch\"} 0\n"
                  "# HELP velmarin_card_lanes Decodes this card may run at once.\n"
                  "# TYPE velmarin_card_lanes gauge\n"
                  "velmarin_card_lanes{card=\"processor\"} 1\n"
                  "velmarin_card_lanes{card=\"gpu-0\"} 0\n"
                  "# HELP velmarin_card_running Decodes on this card right now.\n"
                  "# TYPE velmarin_card_running gauge\n"
                  "velmarin_card_running{card=\"processor\"} 0\n"
                  "velmarin_card_running{card=\"gpu-0\"} 1\n"
                  "# HELP velmarin_jobs_rejected_total Jobs refused or failed, by reason.\n"
                  "# TYPE velmarin_jobs_rejected_total counter\n"
                  "velmarin_jobs_rejected_total{priority=\"interactive\",reason=\"too_late\"} 1\n"
                  "velmarin_jobs_rejected_total{priority=\"commit\",reason=\"queue_full\"} 2\n"
                  "velmarin_jobs_rejected_total{priority=\"commit\",reason=\"cancelled\"} 1\n"
                  "velmarin_jobs_rejected_total{priority=\"batch\",reason=\"decode_failed\"} 1\n");
}

// Fractions of a millisecond are cut, not rounded: 1,999,999 ns holds one whole millisecond and
// prints 0.001, and 999,999 ns prints 0. Trailing zeros go, so 1500 ms is 1.5 and 2 s a bare 2.
// Large totals stay in plain notation, as in 123456.789, and a negative wait counts as 0.
TEST(MetricsText, SecondsAreWholeMillisecondsInTheShortestDecimal) {
    struct Case {
        std::chrono::nanoseconds waited;
        const char* text;
    };
    for (const auto& c : {Case{0ns, "0"}, Case{999'999ns, "0"}, Case{1ms, "0.001"},
                          Case{1ms + 999'999ns, "0.001"}, Case{300ms, "0.3"}, Case{1500ms, "1.5"},
                          Case{2s, "2"}, Case{123456789ms, "123456.789"}, Case{-5ms, "0"}}) {
        // Each case needs a new record, because waits accumulate and would carry over into the
        // next total.
        Metrics metrics;
        metrics.admitted(JobPriority::Batch, c.waited);
        // Contains compares complete lines, so an expected "0" is not met by a row that ends in
        // 0.001.
        EXPECT_THAT(lines_starting(metrics.render_metrics(), "velmarin_wait_seconds_total{"),
                    ::testing::Contains(
                        std::string("velmarin_wait_seconds_total{priority=\"batch\"} ") + c.text))
            << c.waited.count() << "ns";
    }
}

// The setting has three states: true and false print 1 and 0, while nullopt removes the section,
// as on a fresh record.
TEST(MetricsText, AcceleratedLinesFollowTheLastSetting) {
    Metrics metrics;
    const auto accelerated = [&] {
        return lines_starting(metrics.render_metrics(), "velmarin_compute_accelerated");
    };
    metrics.set_accelerated(false);
    EXPECT_THAT(accelerated(), ::testing::ElementsAre("velmarin_compute_accelerated 0"));
    metrics.set_accelerated(true);
    EXPECT_THAT(accelerated(), ::testing::ElementsAre("velmarin_compute_accelerated 1"));
    metrics.set_accelerated(std::nullopt);
    // Searches the whole page instead of row starts, so a leftover HELP or TYPE line would fail
    // the test too.
    EXPECT_EQ(metrics.render_metrics().find("velmarin_compute_accelerated"), std::string::npos);
}

TEST(MetricsText, CardRowsComeFromTheFirstLaneSourceWhileItLives) {
    Metrics metrics;
    auto first = scheduler_with({LaneGroup{card("gpu-0"), 2}});
    auto second = scheduler_with({LaneGroup{card("gpu-9"), 4}});
    metrics.attach_lane_source(first);
    // The second source is ignored while the first lives: no gpu-9 row may appear below, even
    // beside those of gpu-0.
    metrics.attach_lane_source(second);
    EXPECT_THAT(lines_starting(metrics.render_metrics(), "velmarin_card_"),
                ::testing::ElementsAre("velmarin_card_lanes{card=\"gpu-0\"} 2",
                                       "velmarin_card_running{card=\"gpu-0\"} 0"));

    // Metrics does not keep its source alive, so dropping this reference ends the scheduler. The
    // card section then vanishes, and the second scheduler, though still alive, does not take
    // over.
    first.reset();
    EXPECT_EQ(metrics.render_metrics().find("velmarin_card_"), std::string::npos);
}

// The gauge follows the queue the scheduler reports, including a job that gave up waiting.
TEST(MetricsText, TheQueueGaugeDropsAJobThatWasCancelledWhileWaiting) {
    auto metrics = std::make_shared<Metrics>();
    // With no lane group configured, the admit below cannot be granted and has to wait.
    auto scheduler = Scheduler::make(config_with({}), metrics);
    std::stop_source stop;
    // admit blocks its caller while the job waits, so it gets its own thread. Its result is
    // dropped because the outcome is read from the metrics. queues[2] below is the Take queue, in
    // the page's order of priorities.
    std::thread job([&] { (void)scheduler->admit(request(JobPriority::Take, stop.get_token())); });
    // The job is queued once the scheduler shows it; nothing else can grant or remove it.
    const bool queued =
        velmarin::testing::wait_until([&] { return scheduler->load().queues[2].depth > 0; });
    // Stop and join come before the assertion: a failed ASSERT returns from the test, and
    // destroying a std::thread that is still joinable terminates the process. Stopping only after
    // the wait makes sure the job is cancelled while queued.
    stop.request_stop();
    job.join();
    ASSERT_TRUE(queued) << "the job never showed in the queue";
    // The prefix matches the rows of both gauges for every priority, hence the superset check.
    // Depth 0 shows that the job left the queue, and peak 1 that it had been counted there.
    EXPECT_THAT(lines_starting(metrics->render_metrics(), "velmarin_queue_depth"),
                ::testing::IsSupersetOf({"velmarin_queue_depth{priority=\"take\"} 0",
                                         "velmarin_queue_depth_peak{priority=\"take\"} 1"}));
    EXPECT_THAT(lines_starting(metrics->render_metrics(), "velmarin_jobs_rejected_total{"),
                ::testing::ElementsAre(
                    "velmarin_jobs_rejected_total{priority=\"take\",reason=\"cancelled\"} 1"));
}

}  // namespace
}  // namespace velmarin::infra
