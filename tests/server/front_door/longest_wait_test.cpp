#include "server/front_door/longest_wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <random>

namespace velmarin::server {
namespace {

using namespace std::chrono_literals;
using Clock = LongestWait::Clock;

// The longest wait walked the slow way: the k-th oldest waits its time so far and k turns more.
Clock::duration walked(const std::map<std::uint64_t, Clock::time_point>& waiting,
                       Clock::duration turn, Clock::time_point now) {
    Clock::duration latest = Clock::duration::zero();
    std::int64_t k = 0;
    for (const auto& [id, since] : waiting) {
        latest = std::max(latest, now - since + ++k * turn);
    }
    return latest;
}

TEST(LongestWait, IsTheLineWalkedOldestFirstWhoeverLeavesAndHowMany) {
    // A line of a few thousand, most leaving out of order (turns by party), some the oldest.
    for (const auto turn : {Clock::duration(1ms), Clock::duration(std::chrono::nanoseconds(976'562))}) {
        std::mt19937_64 random(7);
        const auto t0 = Clock::now();
        LongestWait longest(turn);
        std::map<std::uint64_t, Clock::time_point> waiting;
        std::uint64_t next = 1;
        auto now = t0;
        for (int step = 0; step < 60'000; ++step) {
            now += std::chrono::microseconds(random() % 400);
            const auto pick = random() % 100;
            if (pick < 52 || waiting.empty()) {
                // Some come a while before they are counted in (waited while held elsewhere).
                const auto since = now - std::chrono::microseconds(random() % 2000);
                waiting.emplace(next, since);
                longest.add(next++, since);
            } else if (pick < 70) {
                longest.remove(waiting.begin()->first);
                waiting.erase(waiting.begin());
            } else {
                auto it = waiting.begin();
                std::advance(it, random() % waiting.size());
                longest.remove(it->first);
                waiting.erase(it);
            }
            if (step % 97 == 0) {
                const auto expected = walked(waiting, turn, now);
                const auto got = longest.latest(now);
                ASSERT_EQ(got, expected)
                    << "step " << step << ", " << waiting.size() << " waiting";
                ASSERT_EQ(longest.oldest(), waiting.empty() ? std::nullopt
                                                            : std::optional(waiting.begin()->first));
            }
        }
        // Everyone leaves: nobody waits.
        for (const auto& [id, since] : waiting) {
            longest.remove(id);
        }
        EXPECT_TRUE(longest.empty());
        EXPECT_EQ(longest.oldest(), std::nullopt);
        EXPECT_EQ(longest.latest(now), Clock::duration::zero());
    }
}

}  // namespace
}  // namespace velmarin::server
