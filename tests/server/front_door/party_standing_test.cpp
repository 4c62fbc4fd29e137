#include "server/front_door/party_standing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Where a party is known: at its few latest addresses where its token stood on a connection that
// ran calls, while they run and a while after; its own faults end it, a stranger's do not.
namespace velmarin::server {
namespace {

using namespace std::chrono_literals;
using Clock = PartyStanding::Clock;

std::string address(int i) {
    return "fd00:0:" + std::to_string(i) + "::1";
}

// One token used from many /64s makes only its latest few known, each again as it is used again;
// another party's places are its own.
TEST(PartyStanding, APartyIsKnownAtItsFewLatestAddressesOnly) {
    const auto now = Clock::now();
    PartyStanding standing({.memory = 60s, .places = 4});
    standing.in_call("device:other", address(0), now);
    for (int i = 1; i <= 200; ++i) {
        standing.in_call("device:w", address(i), now);
    }
    // Used again: the latest again, so the next new one pushes out 198 instead.
    standing.in_call("device:w", address(197), now);
    standing.in_call("device:w", address(201), now);
    std::vector<std::string> known;
    for (int i = 0; i <= 201; ++i) {
        if (standing.known(address(i), now)) {
            known.push_back(address(i));
        }
    }
    EXPECT_EQ(known,
              (std::vector{address(0), address(197), address(199), address(200), address(201)}));
}

// Known while calls run, however long, and for the memory after the last one ended; the party
// told of nothing more is forgotten there.
TEST(PartyStanding, AnAddressIsKnownWhileItsCallsRunAndAWhileAfter) {
    const auto start = Clock::now();
    PartyStanding standing({.memory = 60s});
    auto last = start;
    for (auto now = start; now <= start + 10min; now += 1s) {
        standing.in_call("device:w", address(1), now);
        last = now;
    }
    EXPECT_TRUE(standing.known(address(1), last + 59s));
    EXPECT_FALSE(standing.known(address(1), last + 60s));
}

// What takes an address's being known from a party: workstation a alone at one address, a and b
// behind one router at another.
TEST(PartyStanding, OnlyAPartysOwnFaultOrUnpairingEndsItBeingKnown) {
    const auto alone = address(2);
    const auto shared = address(1);
    struct Event {
        enum Kind { Fault, Withdrawn } kind;
        std::string subject;
        std::string address;
    };
    struct Case {
        std::string name;
        std::vector<Event> events;
        bool alone_known;
        bool shared_known;
    };
    const Case cases[] = {
        {.name = "a stranger's connection behind the router closed for a fault",
         .events = {{.kind = Event::Fault, .subject = "", .address = shared}},
         .alone_known = true,
         .shared_known = true},
        {.name = "a's connection behind the router closed for a fault",
         .events = {{.kind = Event::Fault, .subject = "device:a", .address = shared}},
         .alone_known = true,
         .shared_known = true},
        {.name = "both workstations' connections behind the router closed for a fault",
         .events = {{.kind = Event::Fault, .subject = "device:a", .address = shared},
                    {.kind = Event::Fault, .subject = "device:b", .address = shared}},
         .alone_known = true,
         .shared_known = false},
        {.name = "a's connection at its own address closed for a fault",
         .events = {{.kind = Event::Fault, .subject = "device:a", .address = alone}},
         .alone_known = false,
         .shared_known = true},
        {.name = "a no longer holds its credential",
         .events = {{.kind = Event::Withdrawn, .subject = "device:a", .address = ""}},
         .alone_known = false,
         .shared_known = true},
        {.name = "neither holds its credential",
         .events = {{.kind = Event::Withdrawn, .subject = "device:a", .address = ""},
                    {.kind = Event::Withdrawn, .subject = "device:b", .address = ""}},
         .alone_known = false,
         .shared_known = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto now = Clock::now();
        PartyStanding standing;
        standing.in_call("device:a", alone, now);
        standing.in_call("device:a", shared, now);
        standing.in_call("device:b", shared, now);
        for (const auto& event : c.events) {
            if (event.kind == Event::Fault) {
                standing.fault(event.subject, event.address, now);
            } else {
                standing.withdrawn(event.subject);
            }
        }
        EXPECT_EQ(standing.known(alone, now), c.alone_known);
        EXPECT_EQ(standing.known(shared, now), c.shared_known);
        // A party closed for a fault earns nothing anywhere until that is forgotten.
        standing.in_call("device:a", address(3), now);
        EXPECT_EQ(standing.known(address(3), now), standing.stands("device:a", now));
        standing.in_call("device:a", address(3), now + 61s);
        EXPECT_TRUE(standing.known(address(3), now + 61s));
    }
}

}  // namespace
}  // namespace velmarin::server
