/*
 * Checks the tally of time spent per party: times add up by name, the heaviest come first, and
 * parties beyond a fixed number share one entry.
 */
#include "app/sync/party_time.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmarin::app {
namespace {

using namespace std::chrono_literals;

TEST(PartyTime, TellsTheHeaviestPartiesAndTheirShareOfTheTotal) {
    PartyTime time;
    time.add("ws-a", 6ms);
    time.add("fd00::2", 1ms);
    time.add("ws-b", 2ms);
    time.add("ws-a", 1ms);
    EXPECT_EQ(time.total(), 10ms);
    const auto heaviest = time.heaviest(2);
    ASSERT_EQ(heaviest.size(), 2u);
    EXPECT_EQ(heaviest[0].party, "ws-a");
    EXPECT_EQ(heaviest[0].spent, 7ms);
    EXPECT_EQ(heaviest[1].party, "ws-b");
    // Shares are of the whole total, not of the parties shown: 7 of 10 ms is 70%, and the missing
    // 10% is the 1 ms of fd00::2.
    EXPECT_EQ(time.summary(2), "total_ms=10.0 [ws-a]=7.0ms/70.0% [ws-b]=2.0ms/20.0%");
}

TEST(PartyTime, PastItsNamedPartiesTheTimeCountsForTheOthersTogether) {
    PartyTime time;
    // The first kParties names get entries of 1 ms each; the ten after them fall together into
    // kOthers, whose 10 ms then outweigh any single party.
    for (std::size_t i = 0; i < PartyTime::kParties + 10; ++i) {
        time.add("address-" + std::to_string(i), 1ms);
    }
    EXPECT_EQ(time.total(), std::chrono::milliseconds(PartyTime::kParties + 10));
    const auto heaviest = time.heaviest(1);
    ASSERT_EQ(heaviest.size(), 1u);
    EXPECT_EQ(heaviest[0].party, PartyTime::kOthers);
    EXPECT_EQ(heaviest[0].spent, 10ms);
}

}  // namespace
}  // namespace velmarin::app
