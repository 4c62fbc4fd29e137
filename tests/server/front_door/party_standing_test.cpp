#include "server/front_door/party_standing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Where a party stands: at its few latest addresses where its token stood on a connection that
// ran calls, while they run and a while after; its own faults end it, a stranger's do not.
namespace velmarin::server {
namespace {

using namespace std::chrono_literals;
using Clock = PartyStanding::Clock;

std::string address(int i) {
    return "fd00:0:" + std::to_string(i) + "::1";
}

// One token used from many /64s stands at only its latest few, each again as it is used again;
// another party's places are its own.
TEST(PartyStanding, APartyStandsAtItsFewLatestAddressesOnly) {
    const auto now = Clock::now();
    PartyStanding standing({.memory = 60s, .places = 4});
    standing.in_call("device:other", address(0), now);
    for (int i = 1; i <= 200; ++i) {
        standing.in_call("device:w", address(i), now);
    }
    // Used again: the latest again, so the next new one pushes out 198 instead.
    standing.in_call("device:w", address(197), now);
    standing.in_call("device:w", address(201), now);
    std::vector<std::string> standing_addresses;
    for (int i = 0; i <= 201; ++i) {
        if (standing.stands_at(address(i), now)) {
            standing_addresses.push_back(address(i));
        }
    }
    EXPECT_EQ(standing_addresses,
              (std::vector{address(0), address(197), address(199), address(200), address(201)}));
}

// Standing while calls run, however long, and for the memory after the last one ended; the party
// told of nothing more is forgotten there.
TEST(PartyStanding, AnAddressIsStandingWhileItsCallsRunAndAWhileAfter) {
    const auto start = Clock::now();
    PartyStanding standing({.memory = 60s});
    auto last = start;
    for (auto now = start; now <= start + 10min; now += 1s) {
        standing.in_call("device:w", address(1), now);
        last = now;
    }
    EXPECT_TRUE(standing.stands_at(address(1), last + 59s));
    EXPECT_FALSE(standing.stands_at(address(1), last + 60s));
}

// What ends a party's standing at an address: workstation a alone at one address, a and b
// behind one router at another.
TEST(PartyStanding, OnlyAPartysOwnFaultOrUnpairingEndsItsStandingAddresses) {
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
        bool alone_standing;
        bool shared_standing;
    };
    const Case cases[] = {
        {.name = "a stranger's connection behind the router closed for a fault",
         .events = {{.kind = Event::Fault, .subject = "", .address = shared}},
         .alone_standing = true,
         .shared_standing = true},
        {.name = "a's connection behind the router closed for a fault",
         .events = {{.kind = Event::Fault, .subject = "device:a", .address = shared}},
         .alone_standing = true,
         .shared_standing = true},
        {.name = "both workstations' connections behind the router closed for a fault",
         .events = {{.kind = Event::Fault, .subject = "device:a", .address = shared},
                    {.kind = Event::Fault, .subject = "device:b", .address = shared}},
         .alone_standing = true,
         .shared_standing = false},
        {.name = "a's connection at its own address closed for a fault",
         .events = {{.kind = Event::Fault, .subject = "device:a", .address = alone}},
         .alone_standing = false,
         .shared_standing = true},
        {.name = "a no longer holds its credential",
         .events = {{.kind = Event::Withdrawn, .subject = "device:a", .address = ""}},
         .alone_standing = false,
         .shared_standing = true},
        {.name = "neither holds its credential",
         .events = {{.kind = Event::Withdrawn, .subject = "device:a", .address = ""},
                    {.kind = Event::Withdrawn, .subject = "device:b", .address = ""}},
         .alone_standing = false,
         .shared_standing = false},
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
        EXPECT_EQ(standing.stands_at(alone, now), c.alone_standing);
        EXPECT_EQ(standing.stands_at(shared, now), c.shared_standing);
        // A party closed for a fault earns nothing anywhere until that is forgotten.
        standing.in_call("device:a", address(3), now);
        EXPECT_EQ(standing.stands_at(address(3), now), standing.stands("device:a", now));
        standing.in_call("device:a", address(3), now + 61s);
        EXPECT_TRUE(standing.stands_at(address(3), now + 61s));
    }
}

}  // namespace
}  // namespace velmarin::server
