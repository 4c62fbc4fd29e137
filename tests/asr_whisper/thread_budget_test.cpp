// What a decode on the processor is given: the processors it may use (the affinity mask, capped
// by the CPU quota) that the running decodes and other programs on them leave idle, at least
// one, at most the cap.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "asr_whisper/engine.hpp"
#include "asr_whisper/processor_allowance.hpp"
#include "asr_whisper/processor_load.hpp"
#include "asr_whisper/thread_budget.hpp"
#include "support.hpp"

namespace velmarin::asr {
namespace {

using std::chrono::seconds;

// One second of the processors' times: each listed processor busy that part of it (this
// process's work included), every other one idle.
std::pair<LoadSample, LoadSample> second_of(const std::map<std::uint32_t, double>& busy,
                                            double own) {
    LoadSample before{.processors = {}, .own = seconds(5), .at = seconds(100)};
    LoadSample after{.processors = {},
                     .own = seconds(5) + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::duration<double>(own)),
                     .at = seconds(101)};
    for (std::uint32_t p = 0; p < 16; ++p) {
        before.processors[p] = {.idle = 1000, .total = 2000};
        const auto it = busy.find(p);
        const double part = it == busy.end() ? 0.0 : it->second;
        after.processors[p] = {.idle = 1000 + static_cast<std::uint64_t>(100 * (1.0 - part)),
                               .total = 2100};
    }
    return {before, after};
}

struct Load {
    std::string name;
    std::vector<std::uint32_t> mask;
    std::optional<double> quota;
    std::map<std::uint32_t, double> busy;  // by processor; absent is idle
    double own = 0.0;                      // this process's share of that, in processors
    std::uint32_t threads;                 // of a lone decode, at most 8
};

void PrintTo(const Load& load, std::ostream* out) {
    *out << load.name;
}

std::vector<std::uint32_t> range(std::uint32_t first, std::uint32_t last) {
    std::vector<std::uint32_t> processors;
    for (auto p = first; p <= last; ++p) {
        processors.push_back(p);
    }
    return processors;
}

std::map<std::uint32_t, double> busy(const std::vector<std::uint32_t>& processors, double part) {
    std::map<std::uint32_t, double> load;
    for (const auto p : processors) {
        load[p] = part;
    }
    return load;
}

class Loads : public ::testing::TestWithParam<Load> {};

TEST_P(Loads, ALoneDecodeHasTheAllowedProcessorsOthersLeaveIdle) {
    const auto& c = GetParam();
    const ProcessorAllowance allowance{.processors = c.mask, .quota = c.quota};
    const auto [before, after] = second_of(c.busy, c.own);
    ThreadBudget budget(allowance.usable(), 8, [&] {
        return std::optional(ProcessorLoad{.processors = static_cast<std::uint32_t>(c.mask.size()),
                                           .others = others_busy(before, after, c.mask)});
    });
    const auto share = budget.take();
    EXPECT_EQ(share.threads(), c.threads);
    EXPECT_EQ(budget.in_use(), c.threads);
}

INSTANTIATE_TEST_SUITE_P(
    Budget, Loads,
    ::testing::Values(
        Load{.name = "idle_machine", .mask = range(0, 7), .threads = 8},
        // taskset -c 4-7 (or a container's cpuset) beside busy loops on 0-3.
        Load{.name = "pinned_beside_work_on_other_processors",
             .mask = range(4, 7),
             .busy = busy(range(0, 3), 1.0),
             .threads = 4},
        Load{.name = "work_on_the_same_processors",
             .mask = range(0, 7),
             .busy = busy(range(0, 3), 1.0),
             .threads = 4},
        Load{.name = "pinned_with_one_of_its_processors_busy",
             .mask = range(4, 7),
             .busy = busy({5}, 1.0),
             .threads = 3},
        Load{.name = "every_allowed_processor_busy",
             .mask = range(4, 7),
             .busy = busy(range(0, 7), 1.0),
             .threads = 1},
        // --cpus=2: the mask still holds all eight.
        Load{.name = "quota_of_two", .mask = range(0, 7), .quota = 2.0, .threads = 2},
        Load{.name = "quota_rounds_up", .mask = range(0, 7), .quota = 1.5, .threads = 2},
        Load{.name = "quota_below_one", .mask = range(0, 7), .quota = 0.5, .threads = 1},
        Load{.name = "quota_above_the_mask", .mask = range(4, 7), .quota = 6.0, .threads = 4},
        Load{.name = "quota_beside_work_on_six",
             .mask = range(0, 7),
             .quota = 4.0,
             .busy = busy(range(0, 5), 1.0),
             .threads = 2},
        // This server's own threads: its decodes are counted by the budget itself.
        Load{.name = "our_own_threads_busy",
             .mask = range(0, 7),
             .busy = busy(range(0, 5), 1.0),
             .own = 6.0,
             .threads = 8},
        // A client sending its next chunks.
        Load{.name = "slivers_of_work",
             .mask = range(0, 7),
             .busy = {{0, 0.2}, {3, 0.1}},
             .threads = 8},
        // A processor partly busy is left when its share times the decode's threads reaches 2.8:
        // at 8 threads from 0.35 of it, at 4 from 0.7.
        Load{.name = "a_third_of_one_beside_eight",
             .mask = range(0, 7),
             .busy = {{2, 0.33}},
             .threads = 8},
        Load{.name = "two_fifths_of_one_beside_eight",
             .mask = range(0, 7),
             .busy = {{2, 0.4}},
             .threads = 7},
        Load{.name = "two_thirds_of_one_beside_four",
             .mask = range(4, 7),
             .busy = {{5, 0.66}},
             .threads = 4},
        Load{.name = "three_quarters_of_one_beside_four",
             .mask = range(4, 7),
             .busy = {{5, 0.75}},
             .threads = 3},
        // 1.5 processors: one wholly taken, and half of another beside the 7 left.
        Load{.name = "three_half_busy",
             .mask = range(0, 7),
             .busy = busy(range(0, 2), 0.5),
             .threads = 6},
        // Read a little short of whole, a program that never stops still takes its processor,
        // also from a decode of two threads.
        Load{.name = "a_busy_loop_read_short_beside_two",
             .mask = range(6, 7),
             .busy = {{7, 0.93}},
             .threads = 1},
        Load{.name = "one_and_a_third",
             .mask = range(0, 7),
             .busy = {{2, 1.0}, {5, 0.33}},
             .threads = 7}),
    [](const auto& info) { return info.param.name; });

TEST(ThreadBudget, WithoutAFigureForTheLoadTheAllowedProcessorsAreAllIdle) {
    const ProcessorAllowance allowance{.processors = range(4, 7), .quota = std::nullopt};
    ThreadBudget budget(allowance.usable(), 8, [] { return std::optional<ProcessorLoad>(); });
    EXPECT_EQ(budget.take().threads(), 4U);
}

// Two dictations sent together beside a program busy part of one processor: only the decode
// whose threads would reach that processor weighs it, at its own thread count.
TEST(ThreadBudget, APartlyBusyProcessorIsWeighedByTheDecodeThatWouldUseIt) {
    for (const auto& [others, second] :
         std::vector<std::pair<double, std::uint32_t>>{{0.0, 4}, {0.63, 4}, {0.8, 3}, {1.0, 3}}) {
        ThreadBudget budget(
            8, 8, [&] { return std::optional(ProcessorLoad{.processors = 8, .others = others}); });
        const auto a = budget.take(2);
        const auto b = budget.take(2);
        EXPECT_EQ(a.threads(), 4U) << others;
        EXPECT_EQ(b.threads(), second) << others;
    }
}

// Other programs' load that would cost a decode threads is read again a moment later, and the
// second reading decides: a program that stopped is then gone, one that keeps running is not.
TEST(ThreadBudget, ALoadThatWouldCostThreadsIsReadAgain) {
    struct Case {
        std::string name;
        std::vector<ProcessorLoad> readings;  // what each reading says, in turn
        std::size_t read;                     // readings taken
        std::uint32_t threads;
    } cases[] = {
        {"stopped", {{.processors = 4, .others = 3.0}, {.processors = 4}}, 2, 4},
        {"keeps_running",
         {{.processors = 4, .others = 3.0}, {.processors = 4, .others = 3.0}},
         2,
         1},
        {"began", {{.processors = 4, .others = 1.0}, {.processors = 4, .others = 3.0}}, 2, 1},
        // Too little to cost a thread: no reason to wait.
        {"little", {{.processors = 4, .others = 0.2}, {.processors = 4, .others = 3.0}}, 1, 4},
    };
    for (const auto& c : cases) {
        std::size_t read = 0;
        ThreadBudget budget(4, 4, [&] { return std::optional(c.readings[read++]); });
        EXPECT_EQ(budget.take().threads(), c.threads) << c.name;
        EXPECT_EQ(read, c.read) << c.name;
    }
}

TEST(ThreadBudget, TheRunningDecodesAndOtherProgramsBothCount) {
    double others = 0.0;
    ThreadBudget budget(
        8, 4, [&] { return std::optional(ProcessorLoad{.processors = 8, .others = others}); });
    const auto first = budget.take();
    EXPECT_EQ(first.threads(), 4U);
    others = 2.0;  // another program now holds two more processors
    const auto second = budget.take();
    EXPECT_EQ(second.threads(), 2U);
    {
        const auto third = budget.take();
        EXPECT_EQ(third.threads(), 1U);
    }
    EXPECT_EQ(budget.in_use(), 6U);
}

// Dictations sent together each get their part of the processors, whichever starts first; a
// lone one gets the machine.
TEST(ThreadBudget, DictationsThatShareTheProcessorsEachGetTheirPart) {
    struct Case {
        std::uint32_t sharing;
        std::vector<std::uint32_t> threads;  // of decodes started one after the other
    };
    for (const auto& c :
         {Case{.sharing = 0, .threads = {8, 1}}, Case{.sharing = 1, .threads = {8, 1}},
          Case{.sharing = 2, .threads = {4, 4, 1}}, Case{.sharing = 3, .threads = {2, 2, 2, 2, 1}},
          Case{.sharing = 4, .threads = {2, 2, 2, 2, 1}}, Case{.sharing = 16, .threads = {1, 1}}}) {
        ThreadBudget budget(8, 8, [] { return std::optional(ProcessorLoad{.processors = 8}); });
        std::vector<ThreadBudget::Share> shares;
        std::vector<std::uint32_t> threads;
        for (std::size_t i = 0; i < c.threads.size(); ++i) {
            shares.push_back(budget.take(c.sharing));
            threads.push_back(shares.back().threads());
        }
        EXPECT_EQ(threads, c.threads) << "sharing " << c.sharing;
    }
}

// Dictations sent together by clients beside the server (a sidecar's): each client keeps a
// processor busy until its dictation has arrived, and the decodes start as theirs arrive, as many
// at once as there are lanes.
struct Together {
    std::string name;
    std::uint32_t processors;
    std::uint32_t sent;
    std::uint32_t lanes;
    std::uint32_t arriving;              // the others still arriving as the first starts
    std::vector<std::uint32_t> threads;  // of the decodes, in the order they start
    double others = 0.0;                 // a program that keeps running
};

void PrintTo(const Together& together, std::ostream* out) {
    *out << together.name;
}

class SentTogether : public ::testing::TestWithParam<Together> {};

// Each gets its even share, however many are still arriving when the first starts; a program
// that keeps running is still left.
TEST_P(SentTogether, EachDecodeGetsItsEvenShare) {
    const auto& c = GetParam();
    std::uint32_t arriving = c.arriving;
    ThreadBudget budget(c.processors, 8, [&] {
        return std::optional(
            ProcessorLoad{.processors = c.processors, .others = c.others + arriving});
    });
    const app::AwaitArrivals others_arriving = [&](std::chrono::milliseconds limit) {
        EXPECT_EQ(limit, ThreadBudget::kArrivalsLimit);
        return std::exchange(arriving, 0U) > 0;
    };
    std::deque<ThreadBudget::Share> running;
    std::vector<std::uint32_t> threads;
    for (std::uint32_t i = 0; i < c.sent; ++i) {
        if (running.size() == c.lanes) {
            running.pop_front();
        }
        running.push_back(budget.take(std::min(c.sent, c.lanes), others_arriving));
        threads.push_back(running.back().threads());
    }
    EXPECT_EQ(threads, c.threads);
}

INSTANTIATE_TEST_SUITE_P(
    Budget, SentTogether,
    ::testing::Values(
        Together{
            .name = "alone", .processors = 8, .sent = 1, .lanes = 2, .arriving = 0, .threads = {8}},
        Together{.name = "four_on_eight",
                 .processors = 8,
                 .sent = 4,
                 .lanes = 4,
                 .arriving = 3,
                 .threads = {2, 2, 2, 2}},
        // A sidecar on 4 processors, two lanes: two decodes at a time.
        Together{.name = "four_on_four_by_two_lanes",
                 .processors = 4,
                 .sent = 4,
                 .lanes = 2,
                 .arriving = 3,
                 .threads = {2, 2, 2, 2}},
        Together{.name = "four_on_four_the_last_one_late",
                 .processors = 4,
                 .sent = 4,
                 .lanes = 2,
                 .arriving = 1,
                 .threads = {2, 2, 2, 2}},
        Together{.name = "three_on_eight",
                 .processors = 8,
                 .sent = 3,
                 .lanes = 4,
                 .arriving = 2,
                 .threads = {2, 2, 2}},
        Together{.name = "six_on_eight_by_two_lanes",
                 .processors = 8,
                 .sent = 6,
                 .lanes = 2,
                 .arriving = 5,
                 .threads = {4, 4, 4, 4, 4, 4}},
        Together{.name = "five_on_four",
                 .processors = 4,
                 .sent = 5,
                 .lanes = 8,
                 .arriving = 4,
                 .threads = {1, 1, 1, 1, 1}},
        Together{.name = "beside_a_program_that_keeps_a_processor",
                 .processors = 4,
                 .sent = 4,
                 .lanes = 2,
                 .arriving = 3,
                 .threads = {2, 1, 2, 1},
                 .others = 1.0}),
    [](const auto& info) { return info.param.name; });

// Dictations sent together through a sidecar whose uploads end at different moments: a reading of
// the moment still counts the uploads that ended just before it as other programs' work, by how
// close they were, so each decode's own reading would give it its own count. The decodes that
// start together take theirs from the first one's reading and the threads the others hold.
struct Apart {
    std::string name;
    std::uint32_t processors;
    std::uint32_t sent;
    std::uint32_t lanes;
    // Other programs' load by each reading of each decode in turn; past the last, its last.
    std::vector<std::vector<double>> readings;
    std::vector<std::uint32_t> threads;  // of the decodes, in the order they start
};

void PrintTo(const Apart& apart, std::ostream* out) {
    *out << apart.name;
}

class UploadsEndingApart : public ::testing::TestWithParam<Apart> {};

TEST_P(UploadsEndingApart, EachDecodeGetsItsEvenShare) {
    const auto& c = GetParam();
    std::size_t decode = 0;
    std::size_t read = 0;
    ThreadBudget budget(c.processors, 8, [&] {
        const auto& mine = c.readings[std::min(decode, c.readings.size() - 1)];
        const double others = mine[std::min(read++, mine.size() - 1)];
        return std::optional(ProcessorLoad{.processors = c.processors, .others = others});
    });
    bool arriving = true;
    const app::AwaitArrivals others_arriving = [&](std::chrono::milliseconds) {
        return std::exchange(arriving, false);
    };
    std::deque<ThreadBudget::Share> running;
    std::vector<std::uint32_t> threads;
    for (; decode < c.sent; ++decode, read = 0) {
        if (running.size() == c.lanes) {
            running.pop_front();
        }
        running.push_back(budget.take(std::min(c.sent, c.lanes), others_arriving));
        threads.push_back(running.back().threads());
    }
    EXPECT_EQ(threads, c.threads);
}

INSTANTIATE_TEST_SUITE_P(
    Budget, UploadsEndingApart,
    ::testing::Values(
        // The first decode reads the three uploads, once they have arrived their ends, then
        // nothing; the second, started a moment later, reads the end of the last one twice.
        Apart{.name = "four_on_four_by_two_lanes",
              .processors = 4,
              .sent = 4,
              .lanes = 2,
              .readings = {{3.0, 2.0, 0.0}, {1.0}, {0.0}},
              .threads = {2, 2, 2, 2}},
        Apart{.name = "four_on_eight_by_four_lanes",
              .processors = 8,
              .sent = 4,
              .lanes = 4,
              .readings = {{3.0, 2.0, 0.0}, {5.0}, {3.0}, {5.0}},
              .threads = {2, 2, 2, 2}},
        Apart{.name = "eight_on_four_by_two_lanes",
              .processors = 4,
              .sent = 8,
              .lanes = 2,
              .readings = {{3.0, 3.0, 0.0}, {1.0}, {0.0}},
              .threads = {2, 2, 2, 2, 2, 2, 2, 2}},
        // A program that keeps a processor busy is in every reading, and still left to it.
        Apart{.name = "beside_a_program_that_keeps_a_processor",
              .processors = 4,
              .sent = 4,
              .lanes = 2,
              .readings = {{4.0, 3.0, 1.0}, {1.0}},
              .threads = {2, 1, 2, 1}}),
    [](const auto& info) { return info.param.name; });

// A decode that starts well after the reading of those before it reads for itself.
TEST(ThreadBudget, ADecodeStartedLaterReadsForItself) {
    double others = 0.0;
    auto now = std::chrono::steady_clock::now();
    ThreadBudget budget(
        4, 4, [&] { return std::optional(ProcessorLoad{.processors = 4, .others = others}); },
        [&] { return now; });
    const auto first = budget.take(2);
    others = 2.0;  // a program that began since, and keeps running
    now += ThreadBudget::kTogetherFor;
    const auto second = budget.take(2);
    EXPECT_EQ(first.threads(), 2U);
    EXPECT_EQ(second.threads(), 1U);
}

TEST(ProcessorLoad, ReadsTheProcessorsLinesOfProcStat) {
    const auto times = processor_times(
        "cpu  40 0 20 300 10 0 0 0 0 0\n"
        "cpu0 10 1 5 100 4 1 1 2 7 0\n"
        "cpu3 30 0 15 200 6 0 0 0 0 0\n"
        "intr 1 2 3\nctxt 5\n");
    ASSERT_EQ(times.size(), 2U);
    // The guests (7) are within user already; steal (2) is busy, not idle.
    EXPECT_EQ(times.at(0).idle, 104U);
    EXPECT_EQ(times.at(0).total, 124U);
    EXPECT_EQ(times.at(3).idle, 206U);
    EXPECT_EQ(times.at(3).total, 251U);
}

TEST(ProcessorLoad, ASampleOfThisMachine) {
    const auto sample = load_sample_now();
    ASSERT_TRUE(sample.has_value());
    const auto allowance = processor_allowance_now();
    ASSERT_TRUE(allowance.has_value());
    for (const auto p : allowance->processors) {
        EXPECT_TRUE(sample->processors.contains(p)) << "processor " << p;
    }
    EXPECT_GT(sample->own.count(), 0);
    EXPECT_TRUE(others_runnable_now().has_value());
}

TEST(ProcessorAllowance, QuotaTexts) {
    EXPECT_EQ(quota_of_cpu_max("200000 100000"), 2.0);
    EXPECT_EQ(quota_of_cpu_max("150000 100000\n"), 1.5);
    EXPECT_EQ(quota_of_cpu_max("max 100000"), std::nullopt);
    EXPECT_EQ(quota_of_cpu_max(""), std::nullopt);
    EXPECT_EQ(quota_of_cfs("200000", "100000"), 2.0);
    EXPECT_EQ(quota_of_cfs("50000\n", "100000\n"), 0.5);
    EXPECT_EQ(quota_of_cfs("-1", "100000"), std::nullopt);
    EXPECT_EQ(quota_of_cfs("", ""), std::nullopt);
}

TEST(ProcessorAllowance, ListsProcessorsAsTheKernelDoes) {
    EXPECT_EQ(processor_list({0, 1, 2, 3}), "0-3");
    EXPECT_EQ(processor_list({4, 5, 6, 7, 9, 11, 12}), "4-7,9,11-12");
    EXPECT_EQ(processor_list({2}), "2");
}

// A /proc directory and cgroup hierarchies of files: v2 nested with the parent's quota the
// tighter, v1 mounted from inside the hierarchy (as in a container without its own cgroup
// namespace).
TEST(ProcessorAllowance, TheTightestQuotaUpTheHierarchy) {
    const test::TempDir dir;
    const auto proc = dir.path() / "proc";
    const auto v2 = dir.path() / "unified";
    const auto v1 = dir.path() / "cpu";
    test::write_file(proc / "mountinfo", "30 1 0:26 / " + v2.string() +
                                             " rw - cgroup2 cgroup2 rw\n" + "31 1 0:27 /docker " +
                                             v1.string() +
                                             " rw shared:9 - cgroup cgroup rw,cpu,cpuacct\n" +
                                             "32 1 0:28 / /elsewhere rw - ext4 /dev/vda rw\n");
    test::write_file(proc / "cgroup", "3:cpu,cpuacct:/docker/abc\n0::/outer/inner\n");
    test::write_file(v2 / "outer" / "cpu.max", "300000 100000\n");
    test::write_file(v2 / "outer" / "inner" / "cpu.max", "max 100000\n");
    EXPECT_EQ(cpu_quota_of(proc), 3.0);

    test::write_file(v1 / "abc" / "cpu.cfs_quota_us", "250000\n");
    test::write_file(v1 / "abc" / "cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(cpu_quota_of(proc), 2.5);

    test::write_file(v1 / "cpu.cfs_quota_us", "-1\n");
    test::write_file(v2 / "outer" / "cpu.max", "max 100000\n");
    test::write_file(v1 / "abc" / "cpu.cfs_quota_us", "-1\n");
    EXPECT_EQ(cpu_quota_of(proc), std::nullopt);
}

// A cgroup with a CPU quota, made for the test: v2 where the cpu controller is enabled for the
// root's children, else v1's cpu hierarchy.
class QuotaGroup {
  public:
    // Empty when none can be made, with the reason.
    static std::string make(std::optional<QuotaGroup>& group) {
        if (::geteuid() != 0) {
            return "only root may make a cgroup";
        }
        const std::filesystem::path v2 = "/sys/fs/cgroup";
        std::ifstream controllers(v2 / "cgroup.subtree_control");
        std::string enabled;
        std::getline(controllers, enabled);
        const auto name = "velmarin-quota-test-" + std::to_string(::getpid());
        std::error_code error;
        if (enabled.find("cpu") != std::string::npos &&
            std::filesystem::create_directory(v2 / name, error)) {
            group.emplace(v2 / name);
            std::ofstream(v2 / name / "cpu.max") << "200000 100000\n";
            return "";
        }
        const std::filesystem::path v1 = "/sys/fs/cgroup/cpu";
        if (std::filesystem::exists(v1 / "cpu.cfs_quota_us") &&
            std::filesystem::create_directory(v1 / name, error)) {
            group.emplace(v1 / name);
            std::ofstream(v1 / name / "cpu.cfs_period_us") << "100000\n";
            std::ofstream(v1 / name / "cpu.cfs_quota_us") << "200000\n";
            return "";
        }
        return "no cgroup with the cpu controller can be made here (" + error.message() + ")";
    }

    explicit QuotaGroup(std::filesystem::path dir) : dir_(std::move(dir)) {}
    ~QuotaGroup() {
        std::error_code ignored;
        std::filesystem::remove(dir_, ignored);
    }
    QuotaGroup(const QuotaGroup&) = delete;
    QuotaGroup& operator=(const QuotaGroup&) = delete;

    bool join(pid_t pid) const {
        std::ofstream procs(dir_ / "cgroup.procs");
        procs << pid << "\n";
        procs.flush();
        return static_cast<bool>(procs);
    }

  private:
    std::filesystem::path dir_;
};

TEST(ProcessorAllowance, TheQuotaOfARealCgroupIsRead) {
    std::optional<QuotaGroup> group;
    if (const auto why = QuotaGroup::make(group); !why.empty()) {
        GTEST_SKIP() << why;
    }
    // A child in the group, read from its /proc directory; it ends with the test.
    char sleep[] = "sleep";
    char time[] = "120";
    char* argv[] = {sleep, time, nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
    const bool joined = group->join(child);
    const auto quota = cpu_quota_of("/proc/" + std::to_string(child));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(joined);
    EXPECT_EQ(quota, 2.0);
    EXPECT_EQ((ProcessorAllowance{.processors = range(0, 7), .quota = quota}.usable()), 2U);
}

}  // namespace
}  // namespace velmarin::asr
