// What a decode on the processor is given: the processors that the running decodes and the
// machine's other programs leave idle, at least one, at most the cap.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "asr_whisper/thread_budget.hpp"

namespace velmarin::asr {
namespace {

struct Load {
    std::string name;
    std::optional<std::uint32_t> runnable;  // as the system reports it, the caller included
    std::uint32_t threads;                  // on 8 processors, at most 4, nothing else running
};

void PrintTo(const Load& load, std::ostream* out) {
    *out << load.name;
}

class MachineLoad : public ::testing::TestWithParam<Load> {};

TEST_P(MachineLoad, LeavesTheProcessorsOtherProgramsKeepBusy) {
    const auto runnable = GetParam().runnable;
    ThreadBudget budget(8, 4, [&] { return runnable; });
    const auto share = budget.take();
    EXPECT_EQ(share.threads(), GetParam().threads);
    EXPECT_EQ(budget.in_use(), GetParam().threads);
}

INSTANTIATE_TEST_SUITE_P(Budget, MachineLoad,
                         ::testing::Values(Load{"idle_machine", 1, 4},
                                           Load{"unknown_load", std::nullopt, 4},
                                           Load{"five_others_busy", 6, 3},
                                           Load{"every_processor_busy", 9, 1},
                                           Load{"machine_overloaded", 30, 1}),
                         [](const auto& info) { return info.param.name; });

TEST(ThreadBudget, TheRunningDecodesAndTheMachineBothCount) {
    std::uint32_t runnable = 1;
    ThreadBudget budget(8, 4, [&] { return std::optional(runnable); });
    const auto first = budget.take();
    EXPECT_EQ(first.threads(), 4U);
    // The first decode's four threads are at work; another program holds two more processors.
    runnable = 7;
    const auto second = budget.take();
    EXPECT_EQ(second.threads(), 2U);
    runnable = 9;  // and the second decode's two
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
        ThreadBudget budget(8, 8, [] { return std::optional<std::uint32_t>(1); });
        std::vector<ThreadBudget::Share> shares;
        std::vector<std::uint32_t> threads;
        for (std::size_t i = 0; i < c.threads.size(); ++i) {
            shares.push_back(budget.take(c.sharing));
            threads.push_back(shares.back().threads());
        }
        EXPECT_EQ(threads, c.threads) << "sharing " << c.sharing;
    }
}

TEST(ThreadBudget, ASystemThatSaysHowBusyItIs) {
    // Linux always does; elsewhere the budget goes by its own decodes alone.
    const auto runnable = runnable_threads_now();
    ASSERT_TRUE(runnable.has_value());
    EXPECT_GE(*runnable, 1U);
}

}  // namespace
}  // namespace velmarin::asr
