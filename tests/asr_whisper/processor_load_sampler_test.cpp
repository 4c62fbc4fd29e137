// Other programs' load as the background sampler reads it from its kept readings: the busy time
// of the processors this server may use over the last second, or the last 300 ms when less, less
// the server's own; what they do as a decode starts when clearly less; and of that, only the
// busiest processors, as many as other threads are ready to run (none: no load at all).
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "asr_whisper/processor_load_sampler.hpp"

namespace velmarin::asr {
namespace {

using std::chrono::milliseconds;

// A reading at `at_ms` on the steady clock: each processor of 0-7 busy for the milliseconds given
// since 0 (absent: idle all along), this process's own time so far, the others' runnable threads.
struct Reading {
    int at_ms;
    std::map<std::uint32_t, int> busy_ms;
    int own_ms = 0;
    std::optional<std::uint32_t> runnable = 8;
};

LoadReading reading_of(const Reading& r) {
    LoadReading out{
        .sample = {.processors = {}, .own = milliseconds(r.own_ms), .at = milliseconds(r.at_ms)},
        .others_runnable = r.runnable};
    for (std::uint32_t p = 0; p < 8; ++p) {
        const auto found = r.busy_ms.find(p);
        const int busy = found == r.busy_ms.end() ? 0 : found->second;
        // /proc/stat counts in hundredths of a second.
        out.sample.processors[p] = {.idle = static_cast<std::uint64_t>((r.at_ms - busy) / 10),
                                    .total = static_cast<std::uint64_t>(r.at_ms / 10)};
    }
    return out;
}

struct Case {
    std::string name;
    std::vector<std::uint32_t> processors;
    std::vector<Reading> readings;
    std::optional<double> others;  // nothing: no load known
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class SampledLoads : public ::testing::TestWithParam<Case> {};

TEST_P(SampledLoads, AreReadFromTheKeptReadings) {
    const auto& c = GetParam();
    std::deque<LoadReading> kept;
    for (const auto& r : c.readings) {
        keep_reading(kept, reading_of(r), kLoadSpan);
    }
    const auto load = load_of(kept, c.processors);
    ASSERT_EQ(load.has_value(), c.others.has_value());
    if (load) {
        EXPECT_EQ(load->processors, c.processors.size());
        EXPECT_NEAR(load->others, *c.others, 1e-9);
    }
}

const std::vector<std::uint32_t> kLower{0, 1, 2, 3};
const std::vector<std::uint32_t> kUpper{4, 5, 6, 7};

INSTANTIATE_TEST_SUITE_P(
    Cases, SampledLoads,
    ::testing::Values(
        Case{"one_reading_says_nothing", kLower, {{.at_ms = 1000}}, std::nullopt},
        Case{"two_busy_processors",
             kLower,
             {{.at_ms = 1000}, {.at_ms = 2000, .busy_ms = {{0, 1000}, {1, 1000}}}},
             2.0},
        Case{"half_of_one_processor",
             kLower,
             {{.at_ms = 1000}, {.at_ms = 2000, .busy_ms = {{2, 500}}}},
             0.5},
        Case{"the_servers_own_time_is_left_out",
             kLower,
             {{.at_ms = 1000, .own_ms = 300},
              {.at_ms = 2000, .busy_ms = {{0, 1000}, {1, 1000}}, .own_ms = 1300}},
             1.0},
        Case{"never_below_none",
             kLower,
             {{.at_ms = 1000}, {.at_ms = 2000, .busy_ms = {{0, 500}}, .own_ms = 1000}},
             0.0},
        Case{"processors_the_server_may_not_use_do_not_count",
             kUpper,
             {{.at_ms = 1000}, {.at_ms = 2000, .busy_ms = {{0, 1000}, {1, 1000}, {2, 1000}}}},
             0.0},
        Case{"nothing_else_ready_to_run_now_is_no_load",
             kLower,
             {{.at_ms = 1000}, {.at_ms = 2000, .busy_ms = {{0, 1000}}, .runnable = 0}},
             0.0},
        Case{"runnable_threads_unknown_leave_the_busy_time",
             kLower,
             {{.at_ms = 1000}, {.at_ms = 2000, .busy_ms = {{0, 1000}}, .runnable = std::nullopt}},
             1.0},
        // One processor busy all along, another 120 ms of each half second.
        Case{"averaged_over_the_second",
             kLower,
             {{.at_ms = 1000},
              {.at_ms = 1500, .busy_ms = {{0, 500}, {1, 120}}},
              {.at_ms = 2000, .busy_ms = {{0, 1000}, {1, 240}}}},
             1.24},
        // Two processors busy for 700 ms, idle for the last 300: the program has stopped.
        Case{"work_that_stopped_in_the_last_moments_is_no_load",
             kLower,
             {{.at_ms = 1000},
              {.at_ms = 1400, .busy_ms = {{0, 400}, {1, 400}}},
              {.at_ms = 1700, .busy_ms = {{0, 700}, {1, 700}}},
              {.at_ms = 2000, .busy_ms = {{0, 700}, {1, 700}}}},
             0.0},
        // Two processors busy for the last 300 ms only: counted at their share of the second.
        Case{"work_that_just_began_counts_at_its_share_of_the_second",
             kLower,
             {{.at_ms = 1000}, {.at_ms = 1700}, {.at_ms = 2000, .busy_ms = {{0, 300}, {1, 300}}}},
             0.6},
        // Readings 200 ms apart: the span is all there is to go by.
        Case{"a_span_shorter_than_the_last_moments_counts_whole",
             kLower,
             {{.at_ms = 1000}, {.at_ms = 1200, .busy_ms = {{0, 200}}}},
             1.0},
        // Busy from 0 to 1000 ms; by 2500 ms that is more than a second ago and left out.
        Case{"work_more_than_a_second_ago_is_forgotten",
             kLower,
             {{.at_ms = 0},
              {.at_ms = 500, .busy_ms = {{0, 500}}},
              {.at_ms = 1000, .busy_ms = {{0, 1000}}},
              {.at_ms = 1500, .busy_ms = {{0, 1000}}},
              {.at_ms = 2000, .busy_ms = {{0, 1000}}},
              {.at_ms = 2500, .busy_ms = {{0, 1000}}}},
             0.0}),
    [](const auto& info) { return info.param.name; });

// Another program's work on the processors of a decode that starts at 2 s: each listed processor
// busy that share of the time from `from_ms` until `until_ms` (none: still running), read at the
// sampler's pace from 0 on, the last reading the one taken as the decode starts, with that many
// other threads ready to run then.
struct Work {
    std::vector<std::uint32_t> processors;
    double share = 1.0;
    int from_ms = 0;
    std::optional<int> until_ms;
};

struct Moment {
    std::string name;
    std::vector<Work> work;
    double others;
    std::uint32_t runnable = 8;  // other threads ready to run as the decode starts
};

void PrintTo(const Moment& m, std::ostream* out) {
    *out << m.name;
}

class LoadAsADecodeStarts : public ::testing::TestWithParam<Moment> {};

TEST_P(LoadAsADecodeStarts, CountsWhatOtherProgramsKeepBusyThen) {
    constexpr int kStart = 2000;
    const int pace = static_cast<int>(kLoadSamplePeriod.count());
    std::deque<LoadReading> kept;
    for (int at = 0; at <= kStart; at += pace) {
        Reading r{.at_ms = at};
        for (const auto& w : GetParam().work) {
            const int end = std::min(at, w.until_ms.value_or(at));
            for (const auto p : w.processors) {
                r.busy_ms[p] += static_cast<int>(w.share * std::max(0, end - w.from_ms));
            }
        }
        r.runnable = GetParam().runnable;
        keep_reading(kept, reading_of(r), kLoadSpan);
    }
    const auto load = load_of(kept, kUpper);
    ASSERT_TRUE(load.has_value());
    // /proc/stat's hundredths read a partly busy processor to within a few of them.
    EXPECT_NEAR(load->others, GetParam().others, 0.05);
}

INSTANTIATE_TEST_SUITE_P(
    Window, LoadAsADecodeStarts,
    ::testing::Values(
        // Another program's decode of a second on all four processors, ended that long before.
        Moment{"a_burst_that_ended_50_ms_before",
               {{.processors = kUpper, .from_ms = 1000, .until_ms = 1950}},
               0.0},
        Moment{"a_burst_that_ended_200_ms_before",
               {{.processors = kUpper, .from_ms = 1000, .until_ms = 1800}},
               0.0},
        Moment{"a_burst_that_ended_500_ms_before",
               {{.processors = kUpper, .from_ms = 1000, .until_ms = 1500}},
               0.0},
        Moment{"a_program_still_running", {{.processors = kUpper, .from_ms = 1000}}, 4.0},
        Moment{"a_busy_loop_beside_a_burst_that_ended_50_ms_before",
               {{.processors = {7}}, {.processors = {4, 5, 6}, .from_ms = 1000, .until_ms = 1950}},
               1.0},
        // Ended within the window itself, as when the dictation was sent the moment the other
        // decode ended: what still runs is only as much as the threads ready to run.
        Moment{"a_burst_that_ended_10_ms_before",
               {{.processors = kUpper, .from_ms = 1000, .until_ms = 1990}},
               0.5,
               1},
        Moment{"a_busy_loop_beside_a_burst_that_ended_10_ms_before",
               {{.processors = {7}}, {.processors = {4, 5, 6}, .from_ms = 1000, .until_ms = 1990}},
               1.0,
               1},
        Moment{"a_busy_loop_beside_a_burst_that_ended_30_ms_before",
               {{.processors = {7}}, {.processors = {4, 5, 6}, .from_ms = 1000, .until_ms = 1970}},
               1.0,
               1},
        Moment{"a_program_still_running_on_all_four_with_one_thread_ready_counts_one",
               {{.processors = kUpper, .from_ms = 1000}},
               1.0,
               1},
        Moment{"two_busy_loops_beside_a_burst_that_ended_10_ms_before",
               {{.processors = {6, 7}}, {.processors = {4, 5}, .from_ms = 1000, .until_ms = 1990}},
               2.0,
               2},
        // Work spread finely over the time, as a program busy part of the time reads.
        Moment{"a_program_that_keeps_three_quarters_of_one_busy",
               {{.processors = {7}, .share = 0.75}},
               0.75},
        Moment{"a_program_that_began_in_the_last_moments_counts_at_its_share",
               {{.processors = kUpper, .from_ms = 1900}},
               0.4}),
    [](const auto& info) { return info.param.name; });

TEST(LoadReadings, CoverTheLastSecondAtTheSamplersPace) {
    std::deque<LoadReading> kept;
    for (int at = 0; at <= 1500; at += 100) {
        keep_reading(kept, reading_of({.at_ms = at}), kLoadSpan);
    }
    ASSERT_EQ(kept.size(), 11U);
    EXPECT_EQ(kept.front().sample.at, milliseconds(500));
    EXPECT_EQ(kept.back().sample.at, milliseconds(1500));
}

TEST(LoadReadings, ASamplerAnswersOnceItHasTwoReadingsOfThisMachine) {
    ProcessorLoadSampler sampler({0});
    EXPECT_FALSE(sampler.load().has_value());
    sampler.sample();
    sampler.sample();
    const auto load = sampler.load();
    ASSERT_TRUE(load.has_value());
    EXPECT_EQ(load->processors, 1U);
    EXPECT_GE(load->others, 0.0);
}

}  // namespace
}  // namespace velmarin::asr
