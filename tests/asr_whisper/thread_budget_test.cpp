// What a decode on the processor is given: the processors that the running decodes and the
// machine's other programs leave idle, at least one, at most the cap.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "asr_whisper/engine.hpp"
#include "asr_whisper/thread_budget.hpp"

namespace velmarin::asr {
namespace {

struct Load {
    std::string name;
    std::uint32_t processors;            // this process may use
    std::optional<MachineLoad> machine;  // as the system reports it
    std::uint32_t threads;               // at most 4, nothing of ours running
};

void PrintTo(const Load& load, std::ostream* out) {
    *out << load.name;
}

class MachineLoads : public ::testing::TestWithParam<Load> {};

TEST_P(MachineLoads, LeavesTheProcessorsOtherProgramsKeepBusy) {
    const auto machine = GetParam().machine;
    ThreadBudget budget(GetParam().processors, 4, [&] { return machine; });
    const auto share = budget.take();
    EXPECT_EQ(share.threads(), GetParam().threads);
    EXPECT_EQ(budget.in_use(), GetParam().threads);
}

INSTANTIATE_TEST_SUITE_P(
    Budget, MachineLoads,
    ::testing::Values(
        Load{.name = "idle_machine",
             .processors = 8,
             .machine = MachineLoad{.runnable = 1, .own_runnable = 1, .processors = 8},
             .threads = 4},
        Load{.name = "unknown_load", .processors = 8, .machine = std::nullopt, .threads = 4},
        Load{.name = "five_others_busy",
             .processors = 8,
             .machine = MachineLoad{.runnable = 6, .own_runnable = 1, .processors = 8},
             .threads = 3},
        Load{.name = "every_processor_busy",
             .processors = 8,
             .machine = MachineLoad{.runnable = 9, .own_runnable = 1, .processors = 8},
             .threads = 1},
        Load{.name = "machine_overloaded",
             .processors = 8,
             .machine = MachineLoad{.runnable = 30, .own_runnable = 1, .processors = 8},
             .threads = 1},
        // A container given 4 of 16 processors: the others' work leaves its own idle.
        Load{.name = "others_busy_beside_a_container",
             .processors = 4,
             .machine = MachineLoad{.runnable = 9, .own_runnable = 1, .processors = 16},
             .threads = 4},
        // Calls this server is receiving are busy for moments only.
        Load{.name = "our_own_threads_busy",
             .processors = 8,
             .machine = MachineLoad{.runnable = 7, .own_runnable = 7, .processors = 8},
             .threads = 4},
        // The counts are read one after the other and need not agree.
        Load{.name = "more_of_ours_than_the_machine_had",
             .processors = 8,
             .machine = MachineLoad{.runnable = 2, .own_runnable = 3, .processors = 8},
             .threads = 4},
        Load{.name = "a_container_on_a_full_machine",
             .processors = 4,
             .machine = MachineLoad{.runnable = 15, .own_runnable = 1, .processors = 16},
             .threads = 2}),
    [](const auto& info) { return info.param.name; });

TEST(ThreadBudget, TheRunningDecodesAndTheMachineBothCount) {
    std::uint32_t runnable = 1;
    std::uint32_t own = 1;  // the caller
    ThreadBudget budget(8, 4, [&] {
        return std::optional(
            MachineLoad{.runnable = runnable, .own_runnable = own, .processors = 8});
    });
    const auto first = budget.take();
    EXPECT_EQ(first.threads(), 4U);
    // The first decode's four threads are at work; another program holds two more processors.
    own = 5;
    runnable = 7;
    const auto second = budget.take();
    EXPECT_EQ(second.threads(), 2U);
    own = 7;  // and the second decode's two
    runnable = 9;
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
        ThreadBudget budget(8, 8, [] {
            return std::optional(MachineLoad{.runnable = 1, .own_runnable = 1, .processors = 8});
        });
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
    const auto machine = machine_load_now();
    ASSERT_TRUE(machine.has_value());
    EXPECT_GE(machine->runnable, 1U);
    EXPECT_GE(machine->own_runnable, 1U);  // the caller
    EXPECT_GE(machine->processors, available_processors().value_or(1));
}

}  // namespace
}  // namespace velmarin::asr
