#include "server/front_door/memory_return.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

// When the memory a flood's connections held is handed back: once the gates have shed nothing for
// a while, then once more a little later for what gRPC's threads freed after them.
namespace velmarin::server {
namespace {

using namespace std::chrono_literals;
using Clock = MemoryReturn::Clock;

constexpr auto kQuiet = 1s;

TEST(MemoryReturn, GivesBackOnceQuietAndAgainForWhatWasFreedLater) {
    struct Step {
        // A gate shed connections at `at`; else the periodic task looks at `at`.
        bool shed = false;
        std::chrono::milliseconds at;
        bool given = false;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {.name = "a burst of closes, then nothing",
         .steps = {{.shed = true, .at = 0ms},
                   {.at = 500ms, .given = false},
                   {.at = 1000ms, .given = true},
                   {.at = 3000ms, .given = false},
                   {.at = 6000ms, .given = true},
                   {.at = 12000ms, .given = false}}},
        {.name = "a flood that goes on sheds more often than the quiet",
         .steps = {{.shed = true, .at = 0ms},
                   {.at = 800ms, .given = false},
                   {.shed = true, .at = 900ms},
                   {.at = 1600ms, .given = false},
                   {.shed = true, .at = 1800ms},
                   {.at = 2600ms, .given = false},
                   {.at = 2800ms, .given = true}}},
        {.name = "more shed after the first pass waits for the next quiet, 20 s after the first",
         .steps = {{.shed = true, .at = 0ms},
                   {.at = 1000ms, .given = true},
                   {.shed = true, .at = 2000ms},
                   {.at = 6000ms, .given = false},
                   {.at = 12000ms, .given = false},
                   {.at = 21000ms, .given = true}}},
    };
    // Each case an hour after the last, which it does not see.
    auto base = Clock::now() + 1h;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& step : c.steps) {
            if (step.shed) {
                MemoryReturn::note_shed(base + step.at);
            } else {
                EXPECT_EQ(MemoryReturn::give_back_if_quiet(base + step.at, kQuiet), step.given)
                    << step.at.count() << " ms";
            }
        }
        base += 1h;
    }
}

}  // namespace
}  // namespace velmarin::server
