#include "server/front_door/connection_roster.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmarin::server {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionRoster::Clock;
using Bound = ConnectionRoster::Bound;

const ConnectionRoster::Times kTimes{.handshake = 10s, .unused = 30s};

// Admits `id` from `network` (an IPv4 address: its own only address) and says what became of it:
// "admitted", "refused", or "displaced <n>".
std::string admit(ConnectionRoster& roster, std::uint64_t id, const std::string& network,
                  Clock::time_point at) {
    const auto admission = roster.admit(id, {.network = network, .address = network}, at);
    if (!admission.admitted) {
        return "refused";
    }
    return admission.displaced ? "displaced " + std::to_string(*admission.displaced) : "admitted";
}

TEST(ConnectionRoster, ANewcomerPastANetworksBoundTakesThePlaceOfAnIdleConnection) {
    const auto t0 = Clock::now();
    ConnectionRoster roster({.per_network = 3, .in_all = 100}, kTimes);
    EXPECT_EQ(admit(roster, 1, "10.0.0.5", t0), "admitted");
    EXPECT_EQ(admit(roster, 2, "10.0.0.5", t0 + 1s), "admitted");
    EXPECT_EQ(admit(roster, 3, "10.0.0.5", t0 + 2s), "admitted");
    roster.handshake_done(1);
    roster.streams_opened(1);
    // 1 is in use; 2 is the older of the handshakes.
    EXPECT_EQ(admit(roster, 4, "10.0.0.5", t0 + 3s), "displaced 2");
    // Another network is not held to this one's bound.
    EXPECT_EQ(admit(roster, 5, "10.0.0.6", t0 + 3s), "admitted");
    roster.streams_opened(3);
    roster.streams_opened(4);
    // All of the network's connections in use: a newcomer holds nothing, and before its token a
    // workstation's new channel is one of the address's; the oldest call gives way.
    const auto taken = roster.admit(6, {.network = "10.0.0.5", .address = "10.0.0.5"}, t0 + 4s);
    EXPECT_TRUE(taken.admitted);
    EXPECT_EQ(taken.bound, Bound::PerNetwork);
    EXPECT_EQ(taken.displaced, 1u);
    EXPECT_EQ(roster.size(), 4u);
    // One that ends makes room again.
    roster.leave(3);
    EXPECT_EQ(admit(roster, 7, "10.0.0.5", t0 + 5s), "admitted");
}

TEST(ConnectionRoster, ANewcomerPastTheListenersBoundTakesAPlaceOfTheNetworkHoldingTheMost) {
    const auto t0 = Clock::now();
    ConnectionRoster roster({.per_network = 10, .in_all = 4}, kTimes);
    EXPECT_EQ(admit(roster, 1, "a", t0), "admitted");
    EXPECT_EQ(admit(roster, 2, "a", t0 + 1s), "admitted");
    EXPECT_EQ(admit(roster, 3, "b", t0 + 2s), "admitted");
    EXPECT_EQ(admit(roster, 4, "c", t0 + 3s), "admitted");
    for (const std::uint64_t id : {1, 2, 3}) {
        roster.handshake_done(id);
        roster.streams_opened(id);
    }
    roster.streams_closed(2, t0 + 4s);
    // "a" holds the most: its idle connection goes, not "c"'s handshake.
    const auto admission = roster.admit(5, {.network = "d", .address = "d"}, t0 + 5s);
    EXPECT_TRUE(admission.admitted);
    EXPECT_EQ(admission.bound, Bound::InAll);
    EXPECT_EQ(admission.displaced, 2u);
    roster.handshake_done(5);
    roster.streams_opened(5);
    // Every network holds one: a newcomer of one of them takes its own network's call's place.
    EXPECT_EQ(admit(roster, 6, "d", t0 + 6s), "displaced 5");
    // Once "c" holds the most, "b" takes its place from "c", its oldest handshake first.
    roster.leave(3);
    EXPECT_EQ(admit(roster, 7, "c", t0 + 7s), "admitted");
    EXPECT_EQ(admit(roster, 8, "b", t0 + 8s), "displaced 4");
    EXPECT_EQ(roster.size(), 4u);
}

// Who the newcomers of one network past a bound displace, one after another, among its
// connections in every stage: the same within a network's bound as within the listener's.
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
        // Who each newcomer displaced in turn, a newcomer holding nothing refused never.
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
        {.name = "channels that called the longest idle first, one in use last",
         .held =
             {{.name = "idle lately",
               .accepted = 0,
               .handshake_done = 0,
               .opened = 1,
               .closed = 20},
              {.name = "idle long", .accepted = 0, .handshake_done = 0, .opened = 1, .closed = 10},
              {.name = "in use", .accepted = 0, .handshake_done = 0, .opened = 1}},
         .displaced = {"idle long", "idle lately", "in use"}},
        {.name = "every stage at once",
         .held = {{.name = "in use", .accepted = 0, .handshake_done = 0, .opened = 1},
                  {.name = "channel", .accepted = 0, .handshake_done = 0, .opened = 1, .closed = 5},
                  {.name = "handshake", .accepted = 6},
                  {.name = "unused", .accepted = 7, .handshake_done = 30}},
         .displaced = {"unused", "handshake", "channel", "in use"}},
    };
    for (const auto& c : cases) {
        for (const bool one_network : {false, true}) {
            SCOPED_TRACE(c.name + (one_network ? ", one network" : ", the listener"));
            const auto t0 = Clock::now();
            const int held = int(c.held.size());
            ConnectionRoster roster(one_network
                                        ? ConnectionLimits{.per_network = held, .in_all = 100}
                                        : ConnectionLimits{.per_network = 100, .in_all = held},
                                    kTimes);
            // What each did, in the order it happened.
            std::vector<std::pair<int, std::function<void()>>> steps;
            for (std::uint64_t id = 0; id < c.held.size(); ++id) {
                const auto& one = c.held[id];
                const auto at = t0 + std::chrono::seconds(one.accepted);
                steps.emplace_back(one.accepted, [&roster, id, at] {
                    ASSERT_EQ(admit(roster, id, "a", at), "admitted");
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
            for (std::uint64_t newcomer = 100; newcomer < 100 + c.held.size(); ++newcomer) {
                const auto admission =
                    roster.admit(newcomer, {.network = "a", .address = "a"}, t0 + 60s);
                ASSERT_TRUE(admission.admitted);
                ASSERT_TRUE(admission.displaced);
                ASSERT_LT(*admission.displaced, c.held.size());
                displaced.push_back(c.held.at(*admission.displaced).name);
                // Each newcomer calls at once, and is displaced by none of those after it.
                roster.handshake_done(newcomer);
                roster.streams_opened(newcomer);
            }
            EXPECT_EQ(displaced, c.displaced);
        }
    }
}

// A stranger at one address keeps its connections in use and reconnects as fast as one is taken:
// a channel of its address just past its handshake that has not called yet (before its token a
// workstation's is one of them) goes after the calls under way while it is in its first moments,
// and first once it has stayed unused past them.
TEST(ConnectionRoster, AChannelJustUpGoesAfterItsAddresssCallsUntilItStaysUnused) {
    const auto t0 = Clock::now();
    ConnectionRoster roster({.per_network = 3, .in_all = 100},
                            {.handshake = 10s, .unused = 30s, .young = 5s});
    ASSERT_EQ(admit(roster, 1, "10.0.0.5", t0), "admitted");
    ASSERT_EQ(admit(roster, 2, "10.0.0.5", t0), "admitted");
    for (const std::uint64_t id : {1, 2}) {
        roster.handshake_done(id);
        roster.streams_opened(id);
    }
    ASSERT_EQ(admit(roster, 3, "10.0.0.5", t0 + 10s), "admitted");
    roster.handshake_done(3);
    // The stranger's next connections take the places of its calls, the oldest first.
    EXPECT_EQ(admit(roster, 4, "10.0.0.5", t0 + 11s), "displaced 1");
    roster.handshake_done(4);
    roster.streams_opened(4);
    EXPECT_EQ(admit(roster, 5, "10.0.0.5", t0 + 12s), "displaced 2");
    roster.handshake_done(5);
    roster.streams_opened(5);
    // Unused past its first moments, it goes first.
    EXPECT_EQ(admit(roster, 6, "10.0.0.5", t0 + 16s), "displaced 3");
}

// Half-sent hellos at a workstation's address hold its young places and more: a handshake whose
// hello the gate or the handshake worker saw not whole gives way before one still going on,
// young or not, so the workstation's new channel, in its handshake among them, keeps its place
// however long its handshake takes while more of them are let in; once answered, a hello counts
// as whole.
TEST(ConnectionRoster, HandshakesWhoseHelloNeverCameWholeGiveWayFirst) {
    const auto t0 = Clock::now();
    ConnectionRoster roster({.per_network = 100, .in_all = 4, .young_per_address = 2},
                            {.handshake = 10s, .unused = 30s, .young = 5s});
    // Two young, one settled: all half-sent, seen so.
    for (const std::uint64_t id : {1, 2, 3}) {
        ASSERT_EQ(admit(roster, id, "127.0.0.1", t0), "admitted");
        roster.hello_seen(id, false, t0);
    }
    // The workstation's channel, its hello not looked at yet.
    ASSERT_EQ(admit(roster, 4, "127.0.0.1", t0 + 1ms), "admitted");
    std::vector<std::string> displaced;
    for (std::uint64_t id = 5; id < 8; ++id) {
        displaced.push_back(admit(roster, id, "127.0.0.1", t0 + 2ms));
        roster.hello_seen(id, false, t0);
    }
    EXPECT_EQ(displaced, (std::vector<std::string>{"displaced 1", "displaced 2", "displaced 3"}));
    // One seen not whole and then answered is a handshake going on like the workstation's.
    roster.hello_seen(5, true, t0 + 3ms);
    EXPECT_EQ(admit(roster, 8, "127.0.0.1", t0 + 3ms), "displaced 6");
}

// A stranger at a workstation's NAT address holding a token-free stream on each of its
// connections, reconnecting as fast as it is displaced past the listener's bound: its reconnects
// fill the address's young places, and its streams held without a token give those places up,
// so the workstation's new channel connects young and keeps its place through its handshake
// while the stranger's settled connections give way around it.
TEST(ConnectionRoster, AYoungPlaceHeldByAStreamWithoutATokenGoesToANewcomer) {
    const auto t0 = Clock::now();
    ConnectionRoster roster({.per_network = 100, .in_all = 6, .young_per_address = 2},
                            {.handshake = 10s, .unused = 30s, .young = 5s});
    const auto watch_from = [&](std::uint64_t id, Clock::time_point at) {
        roster.expired(at);
        auto outcome = admit(roster, id, "192.0.2.7", at);
        roster.handshake_done(id);
        roster.streams_opened(id);
        return outcome;
    };
    // Four held since long ago, then two reconnects holding the address's young places.
    for (const std::uint64_t id : {1, 2, 3, 4}) {
        ASSERT_EQ(watch_from(id, t0), "admitted");
    }
    ASSERT_EQ(watch_from(5, t0 + 6s), "admitted");
    ASSERT_EQ(watch_from(6, t0 + 6s), "admitted");
    // The workstation's channel, in its handshake, takes the place of one of the stranger's.
    ASSERT_EQ(admit(roster, 7, "192.0.2.7", t0 + 6100ms), "displaced 1");
    std::vector<std::string> displaced;
    for (std::uint64_t id = 8; id <= 12; ++id) {
        displaced.push_back(watch_from(id, t0 + 6100ms + (id - 7) * 20ms));
    }
    EXPECT_EQ(std::ranges::count(displaced, "displaced 7"), 0);
    // Past its handshake the channel calls with its token: a workstation's from then on.
    roster.handshake_done(7);
    roster.streams_opened(7);
    roster.carries_token(7, true);
}

// Half-done handshakes at 4 a /64, each young, answered by the server and left silent by their
// client, are settled once silent past Times::silent: past the listener's bound they give way
// before the workstations' young channels, though those make the practice's /64 the heaviest in
// young connections. One whose client went on stays young.
TEST(ConnectionRoster, AYoungHandshakeAnsweredAndLeftSilentIsSettled) {
    const auto t0 = Clock::now();
    ConnectionRoster roster({.per_network = 100, .in_all = 9},
                            {.handshake = 10s, .unused = 30s, .young = 5s, .silent = 2s});
    for (const std::uint64_t id : {1, 2, 3, 4}) {
        ASSERT_TRUE(roster.admit(id, {.network = "flood", .address = "flood"}, t0).admitted);
        roster.hello_seen(id, true, t0 + 10ms);
    }
    roster.handshake_done(4);
    for (std::uint64_t id = 5; id <= 9; ++id) {
        const auto address = "practice " + std::to_string(id);
        ASSERT_TRUE(roster.admit(id, {.network = "practice", .address = address}, t0 + 1s).admitted);
        roster.hello_seen(id, true, t0 + 1s);
        roster.handshake_done(id);
    }
    roster.expired(t0 + 2500ms);
    std::set<std::uint64_t> displaced;
    for (std::uint64_t id = 10; id <= 12; ++id) {
        const auto admission =
            roster.admit(id, {.network = "elsewhere " + std::to_string(id),
                              .address = "elsewhere " + std::to_string(id)},
                         t0 + 2500ms);
        ASSERT_TRUE(admission.displaced);
        displaced.insert(*admission.displaced);
    }
    EXPECT_EQ(displaced, (std::set<std::uint64_t>{1, 2, 3}));
}

TEST(ConnectionRoster, EndsHandshakesAndUnusedConnectionsOnTime) {
    const auto t0 = Clock::now();
    ConnectionRoster roster({.per_network = 10, .in_all = 10}, kTimes);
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
    ConnectionRoster roster({.per_network = 2, .in_all = 2}, kTimes);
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

// A connection idle again many times over is taken by its last moment of idleness alone.
TEST(ConnectionRoster, ConnectionsIdleAgainAndAgainKeepTheirOrder) {
    const auto t0 = Clock::now();
    ConnectionRoster roster({.per_network = 2, .in_all = 10}, kTimes);
    ASSERT_EQ(admit(roster, 1, "a", t0), "admitted");
    ASSERT_EQ(admit(roster, 2, "a", t0), "admitted");
    roster.handshake_done(2);
    for (int i = 0; i < 100'000; ++i) {
        roster.streams_opened(2);
        roster.streams_closed(2, t0 + std::chrono::microseconds(i));
    }
    // 1, a handshake, before 2, idle after many calls.
    EXPECT_EQ(admit(roster, 3, "a", t0 + 1s), "displaced 1");
    // 2 closes its one stream while 1 opens and closes many: 1's earlier moments are gone.
    ConnectionRoster full({.per_network = 2, .in_all = 10}, kTimes);
    ASSERT_EQ(admit(full, 1, "a", t0), "admitted");
    ASSERT_EQ(admit(full, 2, "a", t0), "admitted");
    full.streams_opened(2);
    for (int i = 1; i <= 1000; ++i) {
        full.streams_opened(1);
        full.streams_closed(1, t0 + std::chrono::milliseconds(i));
        if (i == 500) {
            full.streams_closed(2, t0 + std::chrono::milliseconds(i));
        }
    }
    EXPECT_EQ(admit(full, 3, "a", t0 + 2s), "displaced 2");
    full.streams_opened(3);
    EXPECT_EQ(admit(full, 4, "a", t0 + 2s), "displaced 1");
}

// Who gives way past a bound when several holders hold connections: the holder with the most at
// the level where it and the newcomer's differ, strangers' connections before workstations', a
// workstation's only between calls; a newcomer holding less is never the one refused.
TEST(ConnectionRoster, TheHolderWithTheMostGivesWay) {
    // A connection held when the newcomer comes, in the order accepted: from `address` of
    // `network`, in `state`: "handshake", "unused", "idle" (after a call), "in use", or a
    // workstation's: "workstation idle", "workstation in use".
    struct Held {
        std::string name;
        std::string network;
        std::string address;
        std::string state;
    };
    struct Case {
        std::string name;
        ConnectionLimits limits;
        std::vector<Held> held;
        ConnectionRoster::Holder newcomer;
        // The name of the connection displaced, or "refused".
        std::string outcome;
    };
    const Case cases[] = {
        {.name = "the network holding the most gives way, even a call under way, before another's "
                 "handshake",
         .limits = {.per_network = 10, .in_all = 3},
         .held = {{.name = "a's handshake", .network = "a", .address = "a", .state = "handshake"},
                  {.name = "b's first call", .network = "b", .address = "b", .state = "in use"},
                  {.name = "b's second call", .network = "b", .address = "b", .state = "in use"}},
         .newcomer = {.network = "c", .address = "c"},
         .outcome = "b's first call"},
        {.name = "among networks holding as much, the one whose connection gives way most readily, "
                 "then the one that came least lately",
         .limits = {.per_network = 10, .in_all = 3},
         .held = {{.name = "a's unused", .network = "a", .address = "a", .state = "unused"},
                  {.name = "m's call", .network = "m", .address = "m", .state = "in use"},
                  {.name = "z's new channel", .network = "z", .address = "z", .state = "unused"}},
         .newcomer = {.network = "n", .address = "n"},
         .outcome = "a's unused"},
        {.name = "within a /64, the address holding the most",
         .limits = {.per_network = 4, .in_all = 100},
         .held = {{.name = "x's call", .network = "p", .address = "x", .state = "in use"},
                  {.name = "y's call", .network = "p", .address = "y", .state = "in use"},
                  {.name = "y's idle", .network = "p", .address = "y", .state = "idle"},
                  {.name = "z's unused", .network = "p", .address = "z", .state = "unused"}},
         .newcomer = {.network = "p", .address = "w"},
         .outcome = "y's idle"},
        {.name = "the /64 holding the most, then its address holding the most",
         .limits = {.per_network = 10, .in_all = 4},
         .held = {{.name = "q's x", .network = "q", .address = "x", .state = "in use"},
                  {.name = "q's y first", .network = "q", .address = "y", .state = "in use"},
                  {.name = "q's y second", .network = "q", .address = "y", .state = "in use"},
                  {.name = "r's unused", .network = "r", .address = "r", .state = "unused"}},
         .newcomer = {.network = "s", .address = "s"},
         .outcome = "q's y first"},
        {.name = "a newcomer whose address holds the most and has nothing idle takes the place "
                 "of its oldest call, never refused for what its address holds",
         .limits = {.per_network = 3, .in_all = 100},
         .held = {{.name = "x's idle", .network = "p", .address = "x", .state = "idle"},
                  {.name = "y's first call", .network = "p", .address = "y", .state = "in use"},
                  {.name = "y's second call", .network = "p", .address = "y", .state = "in use"}},
         .newcomer = {.network = "p", .address = "y"},
         .outcome = "y's first call"},
        {.name = "a newcomer whose address holds as much as any gives up its own idle one",
         .limits = {.per_network = 4, .in_all = 100},
         .held = {{.name = "x's call", .network = "p", .address = "x", .state = "in use"},
                  {.name = "x's unused", .network = "p", .address = "x", .state = "unused"},
                  {.name = "y's call", .network = "p", .address = "y", .state = "in use"},
                  {.name = "y's idle", .network = "p", .address = "y", .state = "idle"}},
         .newcomer = {.network = "p", .address = "y"},
         .outcome = "y's idle"},
        {.name = "a stranger's call before a workstation's connections, however many",
         .limits = {.per_network = 3, .in_all = 100},
         .held =
             {{.name = "w's first", .network = "p", .address = "w", .state = "workstation idle"},
              {.name = "w's second", .network = "p", .address = "w", .state = "workstation idle"},
              {.name = "s's call", .network = "p", .address = "s", .state = "in use"}},
         .newcomer = {.network = "p", .address = "w"},
         .outcome = "s's call"},
        {.name = "a workstation's brand-new channel stays while the stranger holds more",
         .limits = {.per_network = 4, .in_all = 100},
         .held = {{.name = "w's channel",
                   .network = "p",
                   .address = "w",
                   .state = "workstation in use"},
                  {.name = "s's first", .network = "p", .address = "s", .state = "idle"},
                  {.name = "s's second", .network = "p", .address = "s", .state = "idle"},
                  {.name = "w's new channel", .network = "p", .address = "w", .state = "unused"}},
         .newcomer = {.network = "p", .address = "s"},
         .outcome = "s's first"},
        {.name = "workstations' connections only when nobody else's is left, between calls, of "
                 "the one holding the most",
         .limits = {.per_network = 3, .in_all = 100},
         .held =
             {{.name = "w1's call", .network = "p", .address = "w1", .state = "workstation in use"},
              {.name = "w1's idle", .network = "p", .address = "w1", .state = "workstation idle"},
              {.name = "w2's idle", .network = "p", .address = "w2", .state = "workstation idle"}},
         .newcomer = {.network = "p", .address = "s"},
         .outcome = "w1's idle"},
        {.name = "a connection whose token lapsed is a stranger's again",
         .limits = {.per_network = 3, .in_all = 100},
         .held =
             {{.name = "w's channel", .network = "p", .address = "w", .state = "workstation idle"},
              {.name = "t's call", .network = "p", .address = "t", .state = "lapsed in use"},
              {.name = "s's idle", .network = "p", .address = "s", .state = "idle"}},
         .newcomer = {.network = "p", .address = "w"},
         .outcome = "t's call"},
        {.name = "never a workstation's call under way",
         .limits = {.per_network = 10, .in_all = 2},
         .held =
             {{.name = "w1's call", .network = "p", .address = "w1", .state = "workstation in use"},
              {.name = "w2's call",
               .network = "q",
               .address = "w2",
               .state = "workstation in use"}},
         .newcomer = {.network = "r", .address = "s"},
         .outcome = "refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t0 = Clock::now();
        ConnectionRoster roster(c.limits, kTimes);
        for (std::uint64_t id = 0; id < c.held.size(); ++id) {
            const auto& one = c.held[id];
            const auto at = t0 + std::chrono::seconds(id);
            ASSERT_TRUE(
                roster.admit(id, {.network = one.network, .address = one.address}, at).admitted);
            if (one.state == "handshake") {
                continue;
            }
            roster.handshake_done(id);
            if (one.state == "unused") {
                continue;
            }
            roster.streams_opened(id);
            if (one.state.starts_with("workstation") || one.state.starts_with("lapsed")) {
                roster.carries_token(id, true);
            }
            if (one.state.starts_with("lapsed")) {
                roster.carries_token(id, false);
            }
            if (one.state.ends_with("idle")) {
                roster.streams_closed(id, at);
            }
        }
        const auto admission = roster.admit(100, c.newcomer, t0 + 60s);
        EXPECT_NE(admission.bound, Bound::None);
        EXPECT_EQ(admission.admitted ? c.held.at(*admission.displaced).name : "refused", c.outcome);
    }
}

// A neighbour on the practice's /64 holds all its connections with a stream open on each and
// reconnects whenever one is taken: every workstation of the /64 connects all the same, and no
// workstation's connection is ever displaced.
TEST(ConnectionRoster, AFleetOnA64ConnectsBesideANeighbourHoldingItsConnections) {
    const auto t0 = Clock::now();
    ConnectionRoster roster({.per_network = 128, .in_all = 1024}, kTimes);
    std::uint64_t next = 1;
    std::set<std::uint64_t> workstations;
    const auto admit_one = [&](const std::string& address, bool workstation) {
        const auto id = next++;
        const auto admission = roster.admit(id, {.network = "fd00:1::/64", .address = address}, t0);
        if (!admission.admitted) {
            return false;
        }
        EXPECT_FALSE(admission.displaced && workstations.contains(*admission.displaced))
            << "a workstation's connection was displaced for " << address;
        roster.handshake_done(id);
        roster.streams_opened(id);
        if (workstation) {
            roster.carries_token(id, true);
            workstations.insert(id);
        }
        return true;
    };
    const auto neighbour = [](int i) { return "fd00:1::" + std::to_string(100 + i % 4); };
    for (int i = 0; i < 128; ++i) {
        ASSERT_TRUE(admit_one(neighbour(i), false));
    }
    // Each workstation makes two channels; the neighbour tries twice again after each, and
    // gets in whenever one of its addresses holds less than another.
    int neighbours_in = 0;
    for (int w = 0; w < 20; ++w) {
        for (int channel = 0; channel < 2; ++channel) {
            EXPECT_TRUE(admit_one("fd00:1::" + std::to_string(w + 1), true)) << w;
            for (int again = 0; again < 2; ++again) {
                neighbours_in += admit_one(neighbour(w + again), false) ? 1 : 0;
            }
        }
    }
    EXPECT_EQ(roster.size(), 128u);
    EXPECT_EQ(workstations.size(), 40u);
    EXPECT_GT(neighbours_in, 0);
}

// A connection of `network` admitted at `at`, past its handshake and holding a stream: whom it
// displaced.
std::optional<std::uint64_t> in_use_from(ConnectionRoster& roster, std::uint64_t id,
                                         const std::string& network, Clock::time_point at) {
    roster.expired(at);
    const auto admission = roster.admit(id, {.network = network, .address = network}, at);
    roster.handshake_done(id);
    roster.streams_opened(id);
    return admission.displaced;
}

// Restarting workstations past the listener's bound: their channels, young while they
// authenticate, keep their places against strangers' settled connections holding token-free
// streams, though two of them make their /64 the heaviest; once no stranger's settled connection
// is left, the young are weighed among themselves, and one past its youth is a stranger's.
TEST(ConnectionRoster, AYoungConnectionKeepsItsPlaceAgainstStrangersSettledOnes) {
    const auto t0 = Clock::now();
    ConnectionRoster roster({.per_network = 10, .in_all = 4},
                            {.handshake = 10s, .unused = 30s, .young = 5s});
    const auto from = [&](std::uint64_t id, const std::string& network, Clock::time_point at) {
        return in_use_from(roster, id, network, at);
    };
    // Strangers on three networks, each holding a token-free stream, settled by now.
    EXPECT_EQ(from(1, "s1", t0), std::nullopt);
    EXPECT_EQ(from(2, "s2", t0), std::nullopt);
    EXPECT_EQ(from(3, "s3", t0), std::nullopt);
    // The practice's channels, one after another, each authenticating.
    EXPECT_EQ(from(4, "practice", t0 + 10s), std::nullopt);
    EXPECT_EQ(from(5, "practice", t0 + 11s), 1u);
    EXPECT_EQ(from(6, "practice", t0 + 12s), 2u);
    // A stranger's newcomer takes the last settled stranger's place, not a young channel's.
    EXPECT_EQ(from(7, "s4", t0 + 12500ms), 3u);
    // Only young connections left: the network holding the most gives way.
    EXPECT_EQ(from(8, "s5", t0 + 13s), 4u);
    // Channel 5 carried its token; channel 6 is past its youth, and goes first.
    roster.carries_token(5, true);
    EXPECT_EQ(from(9, "s6", t0 + 17s + 1ms), 6u);
}

// Only a few connections of an address are young at once: a network opening many holds the rest
// from the start, and gives way as the one holding the most, not a settled stranger holding one
// (a workstation's channel before its first call with its token).
TEST(ConnectionRoster, ANetworkOpeningManyConnectionsIsWeighedByThem) {
    const auto t0 = Clock::now();
    ConnectionRoster roster({.per_network = 10, .in_all = 6, .young_per_address = 2},
                            {.handshake = 10s, .unused = 30s, .young = 5s});
    const auto from = [&](std::uint64_t id, const std::string& network, Clock::time_point at) {
        return in_use_from(roster, id, network, at);
    };
    EXPECT_EQ(from(1, "channel", t0), std::nullopt);
    for (std::uint64_t id = 2; id <= 6; ++id) {
        EXPECT_EQ(from(id, "flood", t0 + 6s), std::nullopt);
    }
    // Of the flood's five, two are young (its newest: each calling without a token, the older
    // gave their young places up); the other three hold more than the channel, and give way
    // first, the oldest first.
    EXPECT_EQ(from(7, "newcomer", t0 + 6s), 2u);
    EXPECT_EQ(from(8, "newcomer", t0 + 6s), 3u);
}

// Neighbours reconnecting fast on the practice's /64 fill its young places; a new address of the
// /64 (a workstation signing in there for the first time) still connects young, the neighbour
// holding the most young ones giving its first up, so a stranger's newcomer past the listener's
// bound takes a settled stranger's place rather than the new channel's, still in its handshake.
TEST(ConnectionRoster, ANewAddressOfANetworkWhoseYoungPlacesAreFullIsYoung) {
    const auto t0 = Clock::now();
    ConnectionRoster roster(
        {.per_network = 100, .in_all = 6, .young_per_address = 8, .young_per_network = 2},
        {.handshake = 10s, .unused = 30s, .young = 5s});
    const auto from = [&](std::uint64_t id, const std::string& address, Clock::time_point at) {
        roster.expired(at);
        return roster.admit(id, {.network = "practice", .address = address}, at);
    };
    // A stranger elsewhere, settled by the time the rest come.
    EXPECT_EQ(in_use_from(roster, 1, "far", t0), std::nullopt);
    // A neighbour's three connections, two of them young, the third settled at once.
    for (std::uint64_t id = 2; id <= 4; ++id) {
        EXPECT_TRUE(from(id, "neighbour", t0 + 6s).admitted);
    }
    // The new address connects, its handshake under way.
    EXPECT_TRUE(from(5, "fresh", t0 + 6s).admitted);
    EXPECT_TRUE(from(6, "far2", t0 + 6s).admitted);
    // Past the listener's bound the practice's /64 holds the most: of its strangers' settled
    // connections, the neighbour's go, never the new address's.
    for (std::uint64_t id = 7; id <= 9; ++id) {
        const auto admission = roster.admit(id, {.network = "far3", .address = "far3"}, t0 + 6s);
        ASSERT_TRUE(admission.displaced);
        EXPECT_NE(*admission.displaced, 5u);
    }
}

// What an address's strangers hold, as the line of connections waiting their turn weighs it: its
// connections without a token, young ones and half-done handshakes among them, but none from a
// standing address (a workstation restarting) and none once it has carried its token, whatever
// became of the token since; a neighbour's in its /64 are the neighbour's.
TEST(ConnectionRoster, WhatAnAddresssStrangersHoldIsToldAsItChanges) {
    const auto t0 = Clock::now();
    ConnectionRoster roster({.per_network = 128, .in_all = 2048},
                            {.handshake = 10s, .unused = 30s, .young = 5s});
    std::map<std::string, int> told;
    roster.on_strangers_weight(
        [&](const std::string& address) { told[address] = roster.strangers_weight(address); });
    const std::string network = "2001:db8:2::/64";
    const std::string flood = "2001:db8:1::1";
    const std::string neighbour = "2001:db8:2::e";
    const std::string workstation = "2001:db8:2::6";
    for (std::uint64_t id = 1; id <= 4; ++id) {
        ASSERT_TRUE(
            roster.admit(id, {.network = "2001:db8:1::/64", .address = flood}, t0).admitted);
    }
    ASSERT_TRUE(
        roster.admit(5, {.network = network, .address = "2001:db8:2::5", .standing = true}, t0)
            .admitted);
    ASSERT_TRUE(roster.admit(6, {.network = network, .address = workstation}, t0).admitted);
    // A neighbour of the practice's /64 holding connections weighs on its own address only.
    for (std::uint64_t id = 7; id <= 9; ++id) {
        ASSERT_TRUE(roster.admit(id, {.network = network, .address = neighbour}, t0).admitted);
    }
    EXPECT_EQ(told, (std::map<std::string, int>{{flood, 4}, {workstation, 1}, {neighbour, 3}}));
    roster.carries_token(6, true);
    roster.expired(t0 + 6s);
    EXPECT_EQ(told, (std::map<std::string, int>{{flood, 4}, {workstation, 0}, {neighbour, 3}}));
    // Its token ended: the connection gives way as a stranger's again, but a workstation of the
    // practice signing in anew does not make its address heavier in the line.
    roster.carries_token(6, false);
    EXPECT_EQ(roster.strangers_weight(workstation), 0);
    roster.leave(6);
    EXPECT_EQ(told, (std::map<std::string, int>{{flood, 4}, {workstation, 0}, {neighbour, 3}}));
    roster.leave(1);
    roster.leave(7);
    EXPECT_EQ(roster.strangers_weight(flood), 3);
    EXPECT_EQ(roster.strangers_weight(neighbour), 2);
    EXPECT_EQ(roster.strangers_weight(workstation), 0);
    EXPECT_EQ(roster.strangers_weight(network), 0);
}

// 600 /64s of 4 connections each send a ClientHello and nothing more, reopened as soon as one is
// dropped (2,400 for 2,048 places): a workstation signing in from a new /64 keeps its connection
// until its first call with its token, however long its handshake takes behind the flood's.
TEST(ConnectionRoster, ANewcomerKeepsItsPlaceBesideHalfDoneHandshakesReopened) {
    for (const auto handshake_takes : {200ms, 2000ms, 7000ms}) {
        SCOPED_TRACE(handshake_takes.count());
        const auto t0 = Clock::now();
        ConnectionRoster roster({.per_network = 128, .in_all = 2048},
                                {.handshake = 10s, .unused = 30s, .young = 5s});
        using Holder = ConnectionRoster::Holder;
        std::unordered_map<std::uint64_t, Holder> flood;
        std::deque<Holder> reopening;
        for (int net = 0; net < 600; ++net) {
            const auto prefix = "2001:db8:" + std::to_string(net) + "::";
            for (int c = 0; c < 4; ++c) {
                reopening.push_back({.network = prefix + "/64", .address = prefix + "1"});
            }
        }
        constexpr std::uint64_t kNewcomer = 1;
        std::uint64_t next = 2;
        bool newcomer_in = false;
        bool newcomer_lost = false;
        const auto lost = [&](std::uint64_t id) {
            if (id == kNewcomer) {
                newcomer_lost = true;
            } else if (const auto found = flood.find(id); found != flood.end()) {
                reopening.push_back(std::move(found->second));
                flood.erase(found);
            }
        };
        const auto newcomer_at = t0 + 20s;
        const auto token_at = newcomer_at + handshake_takes + 100ms;
        // The listener takes 400 connections a second.
        for (auto now = t0; now < token_at + 2s && !newcomer_lost; now += 10ms) {
            for (const auto id : roster.expired(now)) {
                lost(id);
            }
            for (int taken = 0; taken < 4 && !reopening.empty(); ++taken) {
                const auto id = next++;
                const auto admission = roster.admit(id, reopening.front(), now);
                if (admission.displaced) {
                    lost(*admission.displaced);
                }
                if (admission.admitted) {
                    flood.emplace(id, std::move(reopening.front()));
                    reopening.pop_front();
                }
            }
            if (!newcomer_in && now >= newcomer_at) {
                const auto admission = roster.admit(
                    kNewcomer, {.network = "2001:db8:ffff::/64", .address = "2001:db8:ffff::7"},
                    now);
                ASSERT_TRUE(admission.admitted);
                if (admission.displaced) {
                    lost(*admission.displaced);
                }
                newcomer_in = true;
            }
            if (newcomer_in && now == newcomer_at + handshake_takes) {
                roster.handshake_done(kNewcomer);
                roster.streams_opened(kNewcomer);
            }
            if (newcomer_in && now == token_at) {
                roster.carries_token(kNewcomer, true);
            }
        }
        EXPECT_TRUE(newcomer_in);
        EXPECT_FALSE(newcomer_lost);
    }
}

// Past the listener's bound with only young connections held: the practice's /64 holds the most,
// and its neighbours, each displaced in turn, reconnect at once. Of the /64's addresses each
// holding one, a neighbour's goes first every time, never the channel of a workstation signing in
// at a new address of the /64, which spent nothing (before, the neighbours reconnecting made it the
// one whose holding changed least lately, and it went after them).
TEST(ConnectionRoster, ANewAddressKeepsItsPlaceBesideNeighboursReconnectingAsFastAsDisplaced) {
    const auto t0 = Clock::now();
    ConnectionRoster roster({.per_network = 100, .in_all = 8},
                            {.handshake = 10s, .unused = 30s, .young = 5s});
    std::map<std::uint64_t, std::string> address_of;
    std::uint64_t next = 1;
    // Admits a connection from `address` of `network`, in use at once where it `calls`; says
    // which address's connection gave way to it, if any.
    const auto from = [&](const std::string& network, const std::string& address, bool calls,
                          Clock::time_point at) -> std::string {
        const auto id = next++;
        const auto admission = roster.admit(id, {.network = network, .address = address}, at);
        EXPECT_TRUE(admission.admitted);
        address_of[id] = address;
        if (calls) {
            roster.handshake_done(id);
            roster.streams_opened(id);
        }
        if (!admission.displaced) {
            return "";
        }
        auto gone = address_of.at(*admission.displaced);
        address_of.erase(*admission.displaced);
        return gone;
    };
    for (int n = 0; n < 4; ++n) {
        from("practice", "neighbour " + std::to_string(n), true, t0);
    }
    from("far 1", "far 1", false, t0);
    from("far 2", "far 2", false, t0);
    // The workstation's new channel, past its handshake, about to call.
    const auto channel = next;
    from("practice", "new address", false, t0 + 1s);
    roster.handshake_done(channel);
    from("far 3", "far 3", false, t0 + 1s);
    // A stranger elsewhere past the bound: a neighbour gives way, and reconnects at once, again
    // and again.
    auto gone = from("far 4", "far 4", false, t0 + 1200ms);
    for (int round = 0; round < 8; ++round) {
        ASSERT_TRUE(gone.starts_with("neighbour")) << "round " << round << ": " << gone;
        gone = from("practice", gone, true, t0 + 1300ms + round * 10ms);
    }
    EXPECT_TRUE(address_of.contains(channel));
}

}  // namespace
}  // namespace velmarin::server
