#include "infra/scheduler_state.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmarin::infra {
namespace {

using app::JobPriority;
using domain::LaneTarget;

struct Head {
    JobPriority priority;
    std::uint64_t ticket;
};

struct Case {
    std::string name;
    std::vector<LaneGroupState> groups;
    std::array<std::uint64_t, kPriorities> running;
    std::vector<Head> heads;
    std::uint64_t picks;
    std::uint64_t fairness_period;
    std::optional<JobPriority> next;
};

LaneGroupState group(std::uint64_t lanes, std::uint64_t running, bool on = true) {
    return {LaneTarget::default_target(), lanes, running, on};
}

TEST(NextUp, ChoosesByPrecedenceCapsAndTheFairnessTurn) {
    const std::vector<Case> cases = {
        {"no lane group", {}, {}, {{JobPriority::Take, 1}}, 0, 5, std::nullopt},
        {"every lane busy",
         {group(1, 1)},
         {0, 0, 1, 0},
         {{JobPriority::Commit, 1}},
         0,
         5,
         std::nullopt},
        {"commit before an older take",
         {group(1, 0)},
         {},
         {{JobPriority::Take, 1}, {JobPriority::Commit, 2}},
         0,
         5,
         JobPriority::Commit},
        {"the fifth grant goes to the oldest head",
         {group(1, 0)},
         {},
         {{JobPriority::Take, 1}, {JobPriority::Commit, 2}},
         4,
         5,
         JobPriority::Take},
        {"the fairness turn skips a head at its cap",
         {group(2, 1)},
         {0, 0, 0, 1},
         {{JobPriority::Batch, 1}, {JobPriority::Take, 3}, {JobPriority::Commit, 5}},
         9,
         5,
         JobPriority::Take},
        {"batch leaves one of three lanes",
         {group(3, 2)},
         {0, 0, 0, 2},
         {{JobPriority::Batch, 1}},
         0,
         5,
         std::nullopt},
        {"batch may take the only lane",
         {group(1, 0)},
         {},
         {{JobPriority::Batch, 1}},
         0,
         5,
         JobPriority::Batch},
        {"a switched-off group's lanes count in the caps",
         {group(1, 0), group(2, 2, false)},
         {0, 0, 2, 0},
         {{JobPriority::Take, 1}},
         0,
         5,
         JobPriority::Take},
        {"a switched-off group gives no lane",
         {group(2, 0, false)},
         {},
         {{JobPriority::Take, 1}},
         0,
         5,
         std::nullopt},
        {"a period of one always serves the oldest",
         {group(1, 0)},
         {},
         {{JobPriority::Take, 1}, {JobPriority::Interactive, 2}},
         7,
         1,
         JobPriority::Take},
    };
    for (const auto& c : cases) {
        SchedulerState state;
        state.groups = c.groups;
        state.running = c.running;
        state.picks = c.picks;
        for (const auto& head : c.heads) {
            state.queues[app::priority_index(head.priority)].push_back({head.ticket, nullptr});
        }
        EXPECT_EQ(next_up(state, c.fairness_period), c.next) << c.name;
    }
}

}  // namespace
}  // namespace velmarin::infra
