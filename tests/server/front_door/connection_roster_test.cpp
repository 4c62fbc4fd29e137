#include "server/front_door/connection_roster.hpp"

#include <gtest/gtest.h>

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

const ConnectionRoster::Times kTimes{.handshake = 10s, .unused = 30s, .progress = 2s};

// A network alone, one address holding every connection, uses the listener's room: nothing of it
// is capped while the listener has a free place, and past the bound a newcomer is served.
TEST(ConnectionRoster, ANetworkAloneUsesTheListenersRoom) {
    const auto t0 = Clock::now();
    ConnectionRoster roster(300, kTimes);
    for (std::uint64_t id = 0; id < 300; ++id) {
        const auto admission = roster.admit(id, {.network = "10.0.0.1", .address = "10.0.0.1"}, t0);
        ASSERT_TRUE(admission.admitted);
        ASSERT_FALSE(admission.full);
    }
    EXPECT_EQ(roster.places(t0 + 1s), 0u);
    EXPECT_EQ(roster.places(t0 + 2s), 300u);
    const auto admission =
        roster.admit(300, {.network = "10.0.0.1", .address = "10.0.0.1"}, t0 + 2s);
    EXPECT_TRUE(admission.admitted);
    EXPECT_TRUE(admission.full);
    EXPECT_EQ(admission.displaced, 0u);
}

// Who gives way past the listener's bound, newcomer after newcomer, each let in at 10 s and so
// within its own time to make progress: among connections past theirs only, the network holding
// the most, within it the address holding the most, within it the connection whose client the
// server has waited on longest before one with a call under way; workstations' last, between
// calls only.
TEST(ConnectionRoster, PastTheBoundTheHeaviestGivesWayAmongThosePastTheirTime) {
    // A connection held, let in at `accepted` (seconds), in `state` since `since`: "handshake"
    // (since its acceptance), "unused", "idle" (after a call), "in use", a workstation's
    // "workstation idle" or "workstation in use", or "token ended" (idle).
    struct Held {
        std::string name;
        std::string network;
        std::string address;
        int accepted = 0;
        std::string state;
        int since = 0;
    };
    struct Case {
        std::string name;
        std::vector<Held> held;
        ConnectionRoster::Holder newcomer{.network = "n", .address = "n"};
        // Whom each newcomer displaced in turn, or "refused".
        std::vector<std::string> displaced;
    };
    const Case cases[] = {
        {.name = "the network holding the most, even its call under way before another's "
                 "handshake; of those holding as much, the one that changed least lately",
         .held = {{.name = "a's handshake", .network = "a", .address = "a", .state = "handshake"},
                  {.name = "b's first", .network = "b", .address = "b", .state = "in use"},
                  {.name = "b's second",
                   .network = "b",
                   .address = "b",
                   .state = "in use",
                   .since = 1}},
         .displaced = {"b's first", "a's handshake", "b's second", "refused"}},
        {.name = "the /64 holding the most, then its address holding the most",
         .held = {{.name = "x's call", .network = "q", .address = "x", .state = "in use"},
                  {.name = "y's call", .network = "q", .address = "y", .state = "in use"},
                  {.name = "y's idle", .network = "q", .address = "y", .state = "idle", .since = 5},
                  {.name = "r's unused", .network = "r", .address = "r", .state = "unused"}},
         .displaced = {"y's idle"}},
        {.name = "within an address, the one the server has waited on longest, calls last",
         .held =
             {{.name = "call", .network = "a", .address = "a", .state = "in use", .since = 1},
              {.name = "idle", .network = "a", .address = "a", .state = "idle", .since = 4},
              {.name = "silent handshake", .network = "a", .address = "a", .state = "handshake"},
              {.name = "unused", .network = "a", .address = "a", .state = "unused", .since = 3}},
         .displaced = {"silent handshake", "unused", "idle", "call"}},
        {.name = "a connection within its time to make progress never gives way",
         .held = {{.name = "settled", .network = "b", .address = "b", .state = "in use"},
                  {.name = "just let in",
                   .network = "a",
                   .address = "a",
                   .accepted = 9,
                   .state = "unused",
                   .since = 9}},
         .displaced = {"settled", "refused"}},
        {.name = "a workstation's connection only when no stranger's can, between calls only",
         .held =
             {{.name = "w's idle",
               .network = "p",
               .address = "w",
               .state = "workstation idle",
               .since = 1},
              {.name = "w's call", .network = "p", .address = "w", .state = "workstation in use"},
              {.name = "s's call", .network = "s", .address = "s", .state = "in use", .since = 5}},
         .displaced = {"s's call", "w's idle", "refused"}},
        {.name = "a connection whose token ended is a stranger's again",
         .held =
             {{.name = "w2's idle", .network = "p", .address = "w2", .state = "workstation idle"},
              {.name = "ended", .network = "p", .address = "w", .state = "token ended"}},
         .displaced = {"ended", "w2's idle"}},
        {.name = "of networks holding as much, the newcomer's own",
         .held =
             {{.name = "a's call", .network = "a", .address = "a", .state = "in use"},
              {.name = "b's call", .network = "b", .address = "b", .state = "in use", .since = 1}},
         .newcomer = {.network = "b", .address = "b2"},
         .displaced = {"b's call"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t0 = Clock::now();
        const auto at = [t0](int second) { return t0 + std::chrono::seconds(second); };
        ConnectionRoster roster(int(c.held.size()), kTimes);
        for (std::uint64_t id = 0; id < c.held.size(); ++id) {
            const auto& one = c.held[id];
            ASSERT_TRUE(
                roster.admit(id, {.network = one.network, .address = one.address}, at(one.accepted))
                    .admitted);
            if (one.state == "handshake") {
                continue;
            }
            roster.handshake_done(id, at(one.state == "unused" ? one.since : one.accepted));
            if (one.state == "unused") {
                continue;
            }
            roster.streams_opened(id, at(one.since));
            if (one.state.starts_with("workstation") || one.state == "token ended") {
                roster.carries_token(id, true);
            }
            if (one.state == "token ended") {
                roster.carries_token(id, false);
            }
            if (!one.state.ends_with("in use")) {
                roster.streams_closed(id, at(one.since));
            }
        }
        std::vector<std::string> displaced;
        for (std::uint64_t newcomer = 100; newcomer < 100 + c.displaced.size(); ++newcomer) {
            const auto admission = roster.admit(newcomer, c.newcomer, at(10));
            EXPECT_TRUE(admission.full);
            displaced.push_back(admission.admitted ? c.held.at(*admission.displaced).name
                                                   : "refused");
        }
        EXPECT_EQ(displaced, c.displaced);
    }
}

// A stranger keeps `connections` of its own in one state, reopening at once whatever is closed,
// at a workstation's NAT address or from a fresh address of the practice's /64 each time, beside
// the practice's own 100 connections between calls. The line lets in one connection a
// millisecond (about the listener's rate) whenever the roster has a place for it, the stranger's
// and the workstations' in the order they came. A workstation signs in afresh every 2 s, at the
// NAT address or from a new address of the /64: its handshake done 20 ms after it is let in, its
// sign-in 20 ms later, then its first call with its token; a slow one takes 1.5 s for its
// handshake. Counted in seconds on a fake clock: no workstation's connection is displaced within
// its 2 s, and within the threat model (~2,000 of the stranger's, any state) never at all.
TEST(ConnectionRoster, AWorkstationsConnectionKeepsItsPlaceBesideAStrangersConnections) {
    enum class Where { NatAddress, Fresh64 };
    enum class Holding { Watch, IdleHandshake, HalfDone, Churn };
    struct Case {
        std::string name;
        Where where;
        Holding holding;
        int connections;
        // Its first steps, from being let in.
        std::chrono::milliseconds handshake = 20ms;
        // Past the listener's bound: the stranger's give way, never a workstation's.
        bool past_bound = false;
    };
    const Case cases[] = {
        {.name = "2,000 token-free Watches at the NAT address",
         .where = Where::NatAddress,
         .holding = Holding::Watch,
         .connections = 2000},
        {.name = "1,000 idle handshakes at the NAT address",
         .where = Where::NatAddress,
         .holding = Holding::IdleHandshake,
         .connections = 1000},
        {.name = "2,000 half-done handshakes at the NAT address",
         .where = Where::NatAddress,
         .holding = Holding::HalfDone,
         .connections = 2000},
        {.name = "2,000 churning at the NAT address",
         .where = Where::NatAddress,
         .holding = Holding::Churn,
         .connections = 2000},
        {.name = "2,000 Watches from fresh addresses of the practice's /64",
         .where = Where::Fresh64,
         .holding = Holding::Watch,
         .connections = 2000},
        {.name = "2,000 bare connections from fresh addresses of the practice's /64",
         .where = Where::Fresh64,
         .holding = Holding::HalfDone,
         .connections = 2000},
        {.name = "5,000 Watches at the NAT address, a slow workstation",
         .where = Where::NatAddress,
         .holding = Holding::Watch,
         .connections = 5000,
         .handshake = 1500ms,
         .past_bound = true},
        {.name = "5,000 idle handshakes from fresh addresses of the practice's /64",
         .where = Where::Fresh64,
         .holding = Holding::IdleHandshake,
         .connections = 5000,
         .past_bound = true},
    };
    constexpr int kInAll = 3072;
    constexpr auto kRun = 20s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t0 = Clock::now();
        ConnectionRoster roster(kInAll, kTimes);
        const std::string nat = "198.51.100.7";
        const std::string practice = "fd00:1::/64";
        std::uint64_t next_id = 0;
        std::uint64_t next_address = 0;
        const auto fresh = [&] { return "fd00:1::f:" + std::to_string(++next_address); };
        // Who each connection is; a workstation's sign-ins by when they were let in.
        std::set<std::uint64_t> strangers;
        std::map<std::uint64_t, Clock::time_point> workstations;
        std::multimap<Clock::time_point, std::function<void()>> later;
        std::deque<std::pair<std::uint64_t, ConnectionRoster::Holder>> line;
        const auto stranger_comes = [&] {
            const auto id = next_id++;
            strangers.insert(id);
            line.emplace_back(
                id, c.where == Where::NatAddress
                        ? ConnectionRoster::Holder{.network = nat, .address = nat}
                        : ConnectionRoster::Holder{.network = practice, .address = fresh()});
        };
        const auto gone = [&](std::uint64_t id) {
            if (strangers.erase(id) > 0) {
                stranger_comes();
            }
        };
        // The practice's own, between calls, two channels a workstation.
        for (int w = 0; w < 50; ++w) {
            for (int channel = 0; channel < 2; ++channel) {
                const auto id = next_id++;
                const auto address = "fd00:1::" + std::to_string(w + 1);
                ASSERT_TRUE(
                    roster.admit(id, {.network = practice, .address = address}, t0 - 10s).admitted);
                roster.handshake_done(id, t0 - 10s);
                roster.carries_token(id, true);
                roster.streams_opened(id, t0 - 10s);
                roster.streams_closed(id, t0 - 10s);
            }
        }
        for (int i = 0; i < c.connections; ++i) {
            stranger_comes();
        }
        int displaced_strangers = 0;
        int signing_in = 0;
        int signed_in = 0;
        for (auto now = t0; now < t0 + kRun; now += 1ms) {
            // The last a few seconds before the end, time for it to wait its turn.
            if ((now - t0) % 2s == 1s && now < t0 + kRun - 5s) {
                ++signing_in;
                line.emplace_back(
                    next_id++,
                    c.where == Where::NatAddress
                        ? ConnectionRoster::Holder{.network = nat, .address = nat}
                        : ConnectionRoster::Holder{.network = practice, .address = fresh()});
            }
            while (!later.empty() && later.begin()->first <= now) {
                later.begin()->second();
                later.erase(later.begin());
            }
            if ((now - t0) % 100ms == 0ms) {
                for (const auto id : roster.expired(now)) {
                    ASSERT_FALSE(workstations.contains(id)) << "a workstation's sign-in ended";
                    gone(id);
                }
            }
            if (line.empty() || roster.places(now) == 0) {
                continue;
            }
            auto [id, holder] = line.front();
            line.pop_front();
            const auto admission = roster.admit(id, holder, now);
            ASSERT_TRUE(admission.admitted) << "a connection the line let in was refused";
            if (admission.displaced) {
                const auto displaced = *admission.displaced;
                ASSERT_FALSE(workstations.contains(displaced) && !c.past_bound)
                    << "a workstation's connection was displaced within the threat model";
                if (const auto found = workstations.find(displaced); found != workstations.end()) {
                    ASSERT_GE(now - found->second, kTimes.progress)
                        << "a workstation's connection was displaced within its time";
                }
                displaced_strangers += strangers.contains(displaced) ? 1 : 0;
                gone(displaced);
            }
            if (!strangers.contains(id)) {
                workstations.emplace(id, now);
                later.emplace(now + c.handshake, [&, id, at = now + c.handshake] {
                    roster.handshake_done(id, at);
                    roster.streams_opened(id, at);
                });
                later.emplace(now + c.handshake + 20ms, [&, id, at = now + c.handshake + 20ms] {
                    roster.streams_closed(id, at);
                    roster.carries_token(id, true);
                    roster.streams_opened(id, at);
                    ++signed_in;
                });
                later.emplace(now + c.handshake + 40ms, [&, id, at = now + c.handshake + 40ms] {
                    roster.streams_closed(id, at);
                });
                continue;
            }
            switch (c.holding) {
                case Holding::Watch:
                    roster.handshake_done(id, now);
                    roster.streams_opened(id, now);
                    break;
                case Holding::IdleHandshake:
                    roster.handshake_done(id, now);
                    break;
                case Holding::HalfDone:
                    break;
                case Holding::Churn:
                    roster.handshake_done(id, now);
                    later.emplace(now + 50ms, [&, id] {
                        roster.leave(id);
                        gone(id);
                    });
                    break;
            }
        }
        // Every sign-in let in and answered; past the bound, the stranger's gave way.
        EXPECT_EQ(signed_in, signing_in);
        EXPECT_EQ(displaced_strangers > 0, c.past_bound);
    }
}

TEST(ConnectionRoster, WhatAnAddresssStrangersHoldIsToldAsItChanges) {
    const auto t0 = Clock::now();
    ConnectionRoster roster(2048, kTimes);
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

}  // namespace
}  // namespace velmarin::server
