#include "server/front_door/connection_roster.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace velmarin::server {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionRoster::Clock;
using Bound = ConnectionRoster::Bound;

const ConnectionRoster::Times kTimes{.handshake = 10s, .unused = 30s};

// Admits `id` from `client` and says what became of it: "admitted", "refused", or "displaced <n>".
std::string admit(ConnectionRoster& roster, std::uint64_t id, const std::string& client,
                  Clock::time_point at) {
    const auto admission = roster.admit(id, client, at);
    if (!admission.admitted) {
        return "refused";
    }
    return admission.displaced ? "displaced " + std::to_string(*admission.displaced) : "admitted";
}

TEST(ConnectionRoster, ANewcomerPastAClientsBoundTakesThePlaceOfItsLongestIdleConnection) {
    const auto t0 = Clock::now();
    ConnectionRoster roster({.per_client = 3, .in_all = 100}, kTimes);
    EXPECT_EQ(admit(roster, 1, "10.0.0.5", t0), "admitted");
    EXPECT_EQ(admit(roster, 2, "10.0.0.5", t0 + 1s), "admitted");
    EXPECT_EQ(admit(roster, 3, "10.0.0.5", t0 + 2s), "admitted");
    roster.handshake_done(1);
    roster.streams_opened(1);
    // 1 is in use; 2 has been idle the longest.
    EXPECT_EQ(admit(roster, 4, "10.0.0.5", t0 + 3s), "displaced 2");
    // Another client is not held to this one's bound.
    EXPECT_EQ(admit(roster, 5, "10.0.0.6", t0 + 3s), "admitted");
    roster.streams_opened(3);
    roster.streams_opened(4);
    // All of the client's connections in use: the newcomer is refused, and counted nowhere.
    const auto refused = roster.admit(6, "10.0.0.5", t0 + 4s);
    EXPECT_FALSE(refused.admitted);
    EXPECT_EQ(refused.bound, Bound::PerClient);
    EXPECT_EQ(roster.size(), 4u);
    // One that ends makes room again.
    roster.leave(3);
    EXPECT_EQ(admit(roster, 7, "10.0.0.5", t0 + 5s), "admitted");
}

TEST(ConnectionRoster, ANewcomerPastTheListenersBoundTakesThePlaceOfTheLongestIdleOfAll) {
    const auto t0 = Clock::now();
    ConnectionRoster roster({.per_client = 10, .in_all = 3}, kTimes);
    EXPECT_EQ(admit(roster, 1, "a", t0), "admitted");
    EXPECT_EQ(admit(roster, 2, "b", t0 + 1s), "admitted");
    EXPECT_EQ(admit(roster, 3, "c", t0 + 2s), "admitted");
    roster.streams_opened(1);
    roster.streams_opened(2);
    // 2 has been used and is idle again, since after 3 was accepted: 3 has been idle longer.
    roster.streams_closed(2, t0 + 3s);
    const auto admission = roster.admit(4, "d", t0 + 4s);
    EXPECT_TRUE(admission.admitted);
    EXPECT_EQ(admission.bound, Bound::InAll);
    EXPECT_EQ(admission.displaced, 3u);
    EXPECT_EQ(admit(roster, 5, "d", t0 + 5s), "displaced 2");
    roster.streams_opened(4);
    roster.streams_opened(5);
    EXPECT_EQ(admit(roster, 6, "e", t0 + 6s), "refused");
    EXPECT_EQ(roster.size(), 3u);
}

TEST(ConnectionRoster, EndsHandshakesAndUnusedConnectionsOnTime) {
    const auto t0 = Clock::now();
    ConnectionRoster roster({.per_client = 10, .in_all = 10}, kTimes);
    ASSERT_EQ(admit(roster, 1, "a", t0), "admitted");  // never finishes its handshake
    ASSERT_EQ(admit(roster, 2, "a", t0), "admitted");  // finishes it, never opens a stream
    ASSERT_EQ(admit(roster, 3, "a", t0), "admitted");  // opens a stream
    ASSERT_EQ(admit(roster, 4, "a", t0), "admitted");  // opens one, and closes it
    ASSERT_EQ(admit(roster, 5, "a", t0 + 25s), "admitted");
    for (const std::uint64_t id : {2, 3, 4, 5}) {
        roster.handshake_done(id);
    }
    roster.streams_opened(3);
    roster.streams_opened(4);
    roster.streams_closed(4, t0 + 1s);

    EXPECT_TRUE(roster.expired(t0 + 9s).empty());
    EXPECT_EQ(roster.expired(t0 + 10s), std::vector<std::uint64_t>{1});
    EXPECT_TRUE(roster.expired(t0 + 29s).empty());
    EXPECT_EQ(roster.expired(t0 + 30s), std::vector<std::uint64_t>{2});
    EXPECT_EQ(roster.expired(t0 + 55s), std::vector<std::uint64_t>{5});
    // Used connections are left to the transport's own idle end.
    EXPECT_TRUE(roster.expired(t0 + 1h).empty());
    EXPECT_EQ(roster.size(), 2u);
}

TEST(ConnectionRoster, ForgetsConnectionsThatLeftWhereverTheyWere) {
    const auto t0 = Clock::now();
    ConnectionRoster roster({.per_client = 2, .in_all = 2}, kTimes);
    ASSERT_EQ(admit(roster, 1, "a", t0), "admitted");
    ASSERT_EQ(admit(roster, 2, "a", t0), "admitted");
    roster.leave(1);
    roster.leave(1);
    roster.leave(42);
    EXPECT_EQ(roster.size(), 1u);
    EXPECT_EQ(admit(roster, 3, "a", t0), "admitted");
    EXPECT_EQ(admit(roster, 4, "a", t0), "displaced 2");
    EXPECT_EQ(roster.expired(t0 + 10s), (std::vector<std::uint64_t>{3, 4}));
    EXPECT_EQ(roster.size(), 0u);
}

// A connection idle again many times over is found by its last moment of idleness alone.
TEST(ConnectionRoster, ConnectionsIdleAgainAndAgainKeepTheirOrder) {
    const auto t0 = Clock::now();
    ConnectionRoster roster({.per_client = 10, .in_all = 10}, kTimes);
    ASSERT_EQ(admit(roster, 1, "a", t0), "admitted");
    ASSERT_EQ(admit(roster, 2, "b", t0), "admitted");
    roster.handshake_done(2);
    for (int i = 0; i < 100'000; ++i) {
        roster.streams_opened(2);
        roster.streams_closed(2, t0 + std::chrono::microseconds(i));
    }
    // 1 idle since t0 comes first, then 2 as of its last close.
    EXPECT_EQ(admit(roster, 3, "c", t0 + 1s), "admitted");
    ConnectionRoster full({.per_client = 10, .in_all = 2}, kTimes);
    ASSERT_EQ(admit(full, 1, "a", t0), "admitted");
    ASSERT_EQ(admit(full, 2, "b", t0), "admitted");
    for (int i = 1; i <= 1000; ++i) {
        full.streams_opened(1);
        full.streams_closed(1, t0 + std::chrono::milliseconds(i));
    }
    EXPECT_EQ(admit(full, 3, "c", t0 + 2s), "displaced 2");
    EXPECT_EQ(admit(full, 4, "c", t0 + 2s), "displaced 1");
}

}  // namespace
}  // namespace velmarin::server
