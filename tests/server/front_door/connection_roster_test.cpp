#include "server/front_door/connection_roster.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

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

TEST(ConnectionRoster, ANewcomerPastAClientsBoundTakesThePlaceOfAnIdleConnection) {
    const auto t0 = Clock::now();
    ConnectionRoster roster({.per_client = 3, .in_all = 100}, kTimes);
    EXPECT_EQ(admit(roster, 1, "10.0.0.5", t0), "admitted");
    EXPECT_EQ(admit(roster, 2, "10.0.0.5", t0 + 1s), "admitted");
    EXPECT_EQ(admit(roster, 3, "10.0.0.5", t0 + 2s), "admitted");
    roster.handshake_done(1);
    roster.streams_opened(1);
    // 1 is in use; 2 is the older of the handshakes.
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

TEST(ConnectionRoster, ANewcomerPastTheListenersBoundTakesThePlaceOfAnIdleConnectionOfAny) {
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
    roster.streams_opened(4);
    EXPECT_EQ(admit(roster, 5, "d", t0 + 5s), "displaced 2");
    roster.streams_opened(5);
    EXPECT_EQ(admit(roster, 6, "e", t0 + 6s), "refused");
    EXPECT_EQ(roster.size(), 3u);
}

// Who the newcomers past a bound displace, one after another, among connections in every stage:
// the same within a client's bound as within the listener's.
TEST(ConnectionRoster, NewcomersDisplaceConnectionsThatNeverCarriedACallFirst) {
    // A connection held when the newcomers come, with the moments (seconds from the start) of
    // what it did; -1: never.
    struct Held {
        std::string name;
        int accepted = 0;
        int handshake_done = -1;
        int opened = -1;
        int closed = -1;
    };
    struct Case {
        std::string name;
        std::vector<Held> held;
        // Who each newcomer displaced in turn, until one was refused.
        std::vector<std::string> displaced;
    };
    const Case cases[] = {
        {.name = "a handshake begun lately before a workstation's channel idle for long",
         .held = {{.name = "channel", .accepted = 0, .handshake_done = 0, .opened = 1, .closed = 2},
                  {.name = "handshake", .accepted = 50}},
         .displaced = {"handshake", "channel"}},
        {.name = "connections past their handshake that never called before handshakes, the "
                 "longest ready first",
         .held = {{.name = "handshake", .accepted = 0},
                  {.name = "ready late", .accepted = 1, .handshake_done = 9},
                  {.name = "ready early", .accepted = 2, .handshake_done = 3}},
         .displaced = {"ready early", "ready late", "handshake"}},
        {.name = "handshakes the oldest first",
         .held = {{.name = "young", .accepted = 8}, {.name = "old", .accepted = 1}},
         .displaced = {"old", "young"}},
        {.name = "channels that called the longest idle first, never one in use",
         .held =
             {{.name = "idle lately",
               .accepted = 0,
               .handshake_done = 0,
               .opened = 1,
               .closed = 20},
              {.name = "idle long", .accepted = 0, .handshake_done = 0, .opened = 1, .closed = 10},
              {.name = "in use", .accepted = 0, .handshake_done = 0, .opened = 1}},
         .displaced = {"idle long", "idle lately"}},
        {.name = "every stage at once",
         .held = {{.name = "in use", .accepted = 0, .handshake_done = 0, .opened = 1},
                  {.name = "channel", .accepted = 0, .handshake_done = 0, .opened = 1, .closed = 5},
                  {.name = "handshake", .accepted = 6},
                  {.name = "unused", .accepted = 7, .handshake_done = 30}},
         .displaced = {"unused", "handshake", "channel"}},
    };
    for (const auto& c : cases) {
        for (const bool one_client : {false, true}) {
            SCOPED_TRACE(c.name + (one_client ? ", one client" : ", the listener"));
            const auto t0 = Clock::now();
            const int held = int(c.held.size());
            ConnectionRoster roster(one_client
                                        ? ConnectionLimits{.per_client = held, .in_all = 100}
                                        : ConnectionLimits{.per_client = 100, .in_all = held},
                                    kTimes);
            // What each did, in the order it happened.
            std::vector<std::pair<int, std::function<void()>>> steps;
            for (std::uint64_t id = 0; id < c.held.size(); ++id) {
                const auto& one = c.held[id];
                const auto at = t0 + std::chrono::seconds(one.accepted);
                const auto client = one_client ? std::string("a") : one.name;
                steps.emplace_back(one.accepted, [&roster, id, client, at] {
                    ASSERT_EQ(admit(roster, id, client, at), "admitted");
                });
                if (one.handshake_done >= 0) {
                    steps.emplace_back(one.handshake_done,
                                       [&roster, id] { roster.handshake_done(id); });
                }
                if (one.opened >= 0) {
                    steps.emplace_back(one.opened, [&roster, id] { roster.streams_opened(id); });
                }
                if (one.closed >= 0) {
                    steps.emplace_back(one.closed,
                                       [&roster, id, at = t0 + std::chrono::seconds(one.closed)] {
                                           roster.streams_closed(id, at);
                                       });
                }
            }
            std::stable_sort(steps.begin(), steps.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            for (const auto& [at, step] : steps) {
                step();
            }
            std::vector<std::string> displaced;
            for (std::uint64_t newcomer = 100;; ++newcomer) {
                const auto admission =
                    roster.admit(newcomer, one_client ? "a" : "newcomer", t0 + 60s);
                if (!admission.admitted) {
                    break;
                }
                ASSERT_TRUE(admission.displaced);
                displaced.push_back(c.held.at(*admission.displaced).name);
                // Each newcomer calls at once, and is displaced by none of those after it.
                roster.handshake_done(newcomer);
                roster.streams_opened(newcomer);
            }
            EXPECT_EQ(displaced, c.displaced);
        }
    }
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
    // 2 closes its one stream while 1 opens and closes many: 1's earlier moments are gone.
    ConnectionRoster full({.per_client = 10, .in_all = 2}, kTimes);
    ASSERT_EQ(admit(full, 1, "a", t0), "admitted");
    ASSERT_EQ(admit(full, 2, "b", t0), "admitted");
    full.streams_opened(2);
    for (int i = 1; i <= 1000; ++i) {
        full.streams_opened(1);
        full.streams_closed(1, t0 + std::chrono::milliseconds(i));
        if (i == 500) {
            full.streams_closed(2, t0 + std::chrono::milliseconds(i));
        }
    }
    EXPECT_EQ(admit(full, 3, "c", t0 + 2s), "displaced 2");
    full.streams_opened(3);
    EXPECT_EQ(admit(full, 4, "c", t0 + 2s), "displaced 1");
}

}  // namespace
}  // namespace velmarin::server
