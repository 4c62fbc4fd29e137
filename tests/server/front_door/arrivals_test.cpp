#include "server/front_door/arrivals.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "server/front_door/party_standing.hpp"

// Which of the accepted connections the gate's thread looks at in a round: those of an address
// of a workstation or peer in standing first, then a few strangers' by turns.
namespace velmarin::server {
namespace {

using Clock = PartyStanding::Clock;

constexpr std::size_t kStrangersPerRound = 4;

// `peer` arrives, with a descriptor of its own.
void arrive(Arrivals& arrivals, const std::string& peer) {
    ASSERT_TRUE(arrivals.add(::eventfd(0, EFD_CLOEXEC), *SocketAddress::parse(peer)));
}

// The addresses of one round, in the order it takes them; their descriptors closed.
std::vector<std::string> round_of(Arrivals& arrivals, const PartyStanding& standing,
                                  Clock::time_point now) {
    std::vector<std::string> taken;
    for (const auto& arrival : arrivals.round(
             [&](const std::string& address) { return standing.stands_at(address, now); },
             kStrangersPerRound)) {
        ::close(arrival.fd);
        taken.push_back(arrival.address);
    }
    return taken;
}

// A workstation's standing, earned at its address by its clean calls, takes its new connection
// ahead of strangers' that came before it; a fault of its own connection there loses it at once,
// a stranger's does not, and nobody earns it by opening connections, from the address or beside
// it.
TEST(Arrivals, AStandingAddressIsLookedAtAheadOfStrangers) {
    const std::string address = "fd00:0:0:1::2";
    struct Event {
        enum Kind { FinishedCall, Fault } kind;
        std::string subject;
        std::string address;
    };
    struct Case {
        std::string name;
        std::vector<Event> events;
        bool ahead;
    };
    const Case cases[] = {
        {.name = "calls with a workstation's token finished there",
         .events = {{.kind = Event::FinishedCall, .subject = "device:w", .address = address}},
         .ahead = true},
        {.name = "the same, then a stranger's connection from there closed for a fault",
         .events = {{.kind = Event::FinishedCall, .subject = "device:w", .address = address},
                    {.kind = Event::Fault, .subject = "", .address = address}},
         .ahead = true},
        {.name = "the same, then the workstation's connection from there closed for a fault",
         .events = {{.kind = Event::FinishedCall, .subject = "device:w", .address = address},
                    {.kind = Event::Fault, .subject = "device:w", .address = address}},
         .ahead = false},
        {.name = "the same, then its workstation's connection elsewhere closed for a fault",
         .events = {{.kind = Event::FinishedCall, .subject = "device:w", .address = address},
                    {.kind = Event::Fault, .subject = "device:w", .address = "fd00:0:0:1::9"},
                    {.kind = Event::FinishedCall, .subject = "device:w", .address = address}},
         .ahead = true},
        {.name = "calls of a workstation closed for a fault lately",
         .events = {{.kind = Event::Fault, .subject = "device:f", .address = "fd00:0:0:1::9"},
                    {.kind = Event::FinishedCall, .subject = "device:f", .address = address}},
         .ahead = false},
        {.name = "clean calls from another address of its /64",
         .events = {{.kind = Event::FinishedCall,
                     .subject = "device:w",
                     .address = "fd00:0:0:1::3"}},
         .ahead = false},
        {.name = "nothing but connections opened", .events = {}, .ahead = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto now = Clock::now();
        PartyStanding standing;
        for (const auto& event : c.events) {
            if (event.kind == Event::FinishedCall) {
                standing.in_call(event.subject, event.address, now);
            } else {
                standing.fault(event.subject, event.address, now);
            }
        }
        Arrivals arrivals(64);
        for (int i = 0; i < 10; ++i) {
            arrive(arrivals, "[fd00:0:1:" + std::to_string(i) + "::1]:4000");
        }
        arrive(arrivals, "[" + address + "]:5000");
        const auto first = round_of(arrivals, standing, now);
        EXPECT_EQ(!first.empty() && first.front() == address, c.ahead);
        EXPECT_EQ(first.size(), kStrangersPerRound + (c.ahead ? 1 : 0));
    }
}

// Strangers' connections are looked at a few a round by turns: the /64 looked at least lately
// first, then within it the address, then the connection that came first; those left over keep
// their place ahead of what comes since from parties looked at as lately.
TEST(Arrivals, StrangersAreLookedAtAFewARoundByTurns) {
    struct Case {
        std::string name;
        std::vector<std::string> first;
        // What came after the first round.
        std::vector<std::string> then;
        std::vector<std::string> rounds[2];
    };
    const Case cases[] = {
        {.name = "one each from /64s that came in turn, then those left over",
         .first = {"fd00:0:1:1::1", "fd00:0:1:2::1", "fd00:0:1:3::1", "fd00:0:1:4::1",
                   "fd00:0:1:5::1", "fd00:0:1:6::1"},
         .then = {"fd00:0:1:7::1"},
         .rounds = {{"fd00:0:1:1::1", "fd00:0:1:2::1", "fd00:0:1:3::1", "fd00:0:1:4::1"},
                    {"fd00:0:1:5::1", "fd00:0:1:6::1", "fd00:0:1:7::1"}}},
        {.name = "a newcomer /64 after a busy one's many, in its first round",
         .first = {"fd00:0:1:1::1", "fd00:0:1:1::2", "fd00:0:1:1::3", "fd00:0:1:1::4",
                   "fd00:0:1:1::5", "fd00:0:1:1::6", "fd00:0:1:9::1"},
         .then = {"fd00:0:1:1::7"},
         .rounds = {{"fd00:0:1:1::1", "fd00:0:1:9::1", "fd00:0:1:1::2", "fd00:0:1:1::3"},
                    {"fd00:0:1:1::4", "fd00:0:1:1::5", "fd00:0:1:1::6", "fd00:0:1:1::7"}}},
        {.name = "a newcomer /64 that came after a round goes before what was left over",
         .first = {"fd00:0:1:1::1", "fd00:0:1:1::2", "fd00:0:1:2::1", "fd00:0:1:2::2",
                   "fd00:0:1:2::3"},
         .then = {"fd00:0:1:9::1"},
         .rounds = {{"fd00:0:1:1::1", "fd00:0:1:2::1", "fd00:0:1:1::2", "fd00:0:1:2::2"},
                    {"fd00:0:1:9::1", "fd00:0:1:2::3"}}},
        {.name = "a newcomer address within a busy /64 before its neighbours' seconds",
         .first = {"fd00:0:1:1::1", "fd00:0:1:1::1", "fd00:0:1:1::1", "fd00:0:1:1::2",
                   "fd00:0:1:1::2", "fd00:0:1:1::3"},
         .then = {},
         .rounds = {{"fd00:0:1:1::1", "fd00:0:1:1::2", "fd00:0:1:1::3", "fd00:0:1:1::1"},
                    {"fd00:0:1:1::2", "fd00:0:1:1::1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto now = Clock::now();
        PartyStanding standing;
        Arrivals arrivals(64);
        for (const auto& address : c.first) {
            arrive(arrivals, "[" + address + "]:4000");
        }
        EXPECT_EQ(round_of(arrivals, standing, now), c.rounds[0]);
        for (const auto& address : c.then) {
            arrive(arrivals, "[" + address + "]:4000");
        }
        EXPECT_EQ(round_of(arrivals, standing, now), c.rounds[1]);
        EXPECT_TRUE(arrivals.empty());
    }
}

// The listener is told to take no more once as many wait as the gate holds, and those it took
// wait all the same.
TEST(Arrivals, TellsTheListenerToWaitOnceFull) {
    Arrivals arrivals(2);
    EXPECT_TRUE(arrivals.add(::eventfd(0, EFD_CLOEXEC), *SocketAddress::parse("10.0.0.1:1")));
    EXPECT_FALSE(arrivals.add(::eventfd(0, EFD_CLOEXEC), *SocketAddress::parse("10.0.0.2:1")));
    EXPECT_FALSE(arrivals.empty());
}

}  // namespace
}  // namespace velmarin::server
