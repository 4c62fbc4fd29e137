#include "app/sync/byte_turns.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velmarin::app {
namespace {

using namespace std::chrono_literals;
using Clock = ByteTurns::Clock;

// Turns on a clock of the test's own, whose waits are recorded rather than slept.
struct Turns {
    Clock::time_point now = Clock::time_point{} + 1h;
    std::vector<Clock::duration> waits;
    ByteTurns turns{[this] { return now; },
                    [this](Clock::duration wait) { waits.push_back(wait); }};
};

TEST(ByteTurns, APartysLargeMessageWaitsAsLongAsItsWorkOnlyWhileAnotherPartyIsServedNow) {
    struct Case {
        std::string name;
        // Another call begun this long before the message, and of which party; none: no other.
        std::optional<Clock::duration> other_began;
        std::string other_party = "ws-b";
        Clock::duration worked = 2ms;
        std::vector<Clock::duration> waits;
    };
    const Case cases[] = {
        {.name = "alone", .other_began = std::nullopt, .waits = {}},
        {.name = "another's call just asked", .other_began = 0ms, .waits = {2ms}},
        {.name = "another's call half a second under way", .other_began = 500ms, .waits = {2ms}},
        {.name = "another's call held open (a watch)", .other_began = 1500ms, .waits = {}},
        {.name = "its own other call", .other_began = 0ms, .other_party = "ws-a", .waits = {}},
        {.name = "a long piece of work waits at most the longest wait",
         .other_began = 0ms,
         .worked = 400ms,
         .waits = {ByteTurns::kLongestWait}},
    };
    for (const auto& c : cases) {
        Turns t;
        const auto take = t.turns.begin("ws-a");
        std::optional<ByteTurns::UnderWay> other;
        if (c.other_began) {
            t.now -= *c.other_began;
            other.emplace(t.turns.begin(c.other_party));
            t.now += *c.other_began;
        }
        take.worked(c.worked);
        EXPECT_EQ(t.waits, c.waits) << c.name;
    }
}

TEST(ByteTurns, OnceTheOthersCallHasEndedThePartyIsServedWithoutWaiting) {
    Turns t;
    const auto take = t.turns.begin("ws-a");
    {
        const auto list = t.turns.begin("ws-b");
        take.worked(1ms);
        ASSERT_EQ(t.waits.size(), 1u);
    }
    take.worked(1ms);
    EXPECT_EQ(t.waits.size(), 1u);
    // A call moved out of a place it held is counted once, and ends with its new holder.
    auto moved = t.turns.begin("ws-c");
    ByteTurns::UnderWay holder = std::move(moved);
    take.worked(1ms);
    EXPECT_EQ(t.waits.size(), 2u);
    holder = ByteTurns::UnderWay();
    take.worked(1ms);
    EXPECT_EQ(t.waits.size(), 2u);
}

}  // namespace
}  // namespace velmarin::app
