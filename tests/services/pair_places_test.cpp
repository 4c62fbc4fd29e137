/*
 * Fills a PairPlaces of three places, two per address, with held streams, lets one newcomer
 * arrive, and checks which held stream's callback ran or which refusal came back. Time is passed
 * in as an argument, so the typing time runs out without any waiting. A place is given back when
 * its Place object is destroyed, so the test keeps each one until it means to free it. A second
 * test checks how network_of groups addresses.
 */
#include "services/pair_places.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmarin::services {
namespace {

using namespace std::chrono_literals;

// Streams held before a newcomer arrives, oldest first, and what becomes of the newcomer: the
// held stream that gives it its place, or its refusal. A stream whose joiner has had its
// challenge for the open window is firm for the typing time.
TEST(PairPlaces, ANewcomerTakesThePlaceOfTheOldestExchangeOfTheHeaviestAddress) {
    struct Held {
        std::string address;
        bool challenged = false;
    };
    struct Case {
        std::string name;
        std::vector<Held> held;
        std::string newcomer;
        std::optional<std::size_t> gives_way;  // none: nobody does
        std::string refusal;                   // empty: the newcomer has a place
        std::chrono::seconds later{0};         // the newcomer comes this long after the others
    };
    // Both texts quote the bounds given to PairPlaces below, 2 per address and 3 in all, and must
    // change with them.
    const std::string kAddressFull =
        "this server already has 2 pairing exchanges open from your address, as many as it takes; "
        "try again once one has closed";
    const std::string kAllFull =
        "this server already has 3 pairing exchanges open, as many as it takes; try again once one "
        "has closed";
    // The newcomer counts towards its own address when loads are compared. With b, b and a held
    // and a arriving, both addresses come to two, and the tie costs a its stream at index 2. With
    // two challenged streams of b and one of c held, d brings a load of one, so b is heavier and
    // loses its oldest although that one is firm. Against addresses holding only as much as the
    // newcomer's, a firm stream stays. Three streams from one /64 fit in the last case because the
    // bound of two applies to each full address.
    const Case cases[] = {
        {.name = "a free place", .held = {{.address = "a"}}, .newcomer = "b"},
        {.name = "not challenged, at its address's bound",
         .held = {{.address = "a"}, {.address = "a"}},
         .newcomer = "a",
         .gives_way = 0},
        {.name = "challenged, the older keeps its place",
         .held = {{.address = "a", .challenged = true}, {.address = "a"}},
         .newcomer = "a",
         .gives_way = 1},
        {.name = "challenged, at its address's bound",
         .held = {{.address = "a", .challenged = true}, {.address = "a", .challenged = true}},
         .newcomer = "a",
         .refusal = kAddressFull},
        {.name = "at the listener's bound, the address holding the most",
         .held = {{.address = "b"}, {.address = "a"}, {.address = "a"}},
         .newcomer = "c",
         .gives_way = 1},
        {.name = "the heaviest address's oldest gives way, challenged or not",
         .held = {{.address = "b", .challenged = true},
                  {.address = "c"},
                  {.address = "b", .challenged = true}},
         .newcomer = "d",
         .gives_way = 0},
        {.name = "the heaviest's exchange not challenged before its challenged one",
         .held = {{.address = "b", .challenged = true}, {.address = "c"}, {.address = "b"}},
         .newcomer = "d",
         .gives_way = 2},
        {.name = "at the listener's bound, the oldest of those holding as much",
         .held = {{.address = "c"}, {.address = "b"}, {.address = "a"}},
         .newcomer = "d",
         .gives_way = 0},
        {.name = "a challenged joiner keeps its place against an address holding as much",
         .held = {{.address = "c", .challenged = true}, {.address = "b"}, {.address = "a"}},
         .newcomer = "d",
         .gives_way = 1},
        {.name = "a tie goes against the newcomer's own address",
         .held = {{.address = "b"}, {.address = "b"}, {.address = "a"}},
         .newcomer = "a",
         .gives_way = 2},
        {.name = "a lighter address never gives way to a heavier newcomer",
         .held = {{.address = "a", .challenged = true}, {.address = "b"}, {.address = "c"}},
         .newcomer = "a",
         .refusal = kAllFull},
        {.name = "every address holding one challenged joiner",
         .held = {{.address = "a", .challenged = true},
                  {.address = "b", .challenged = true},
                  {.address = "c", .challenged = true}},
         .newcomer = "d",
         .refusal = kAllFull},
        {.name = "a challenge is firm for the typing time only",
         .held = {{.address = "a", .challenged = true},
                  {.address = "b", .challenged = true},
                  {.address = "c", .challenged = true}},
         .newcomer = "d",
         .gives_way = 0,
         .later = 10s},
        {.name = "the addresses of one /64 count as one",
         .held = {{.address = "fd00::1", .challenged = true},
                  {.address = "10.0.0.1"},
                  {.address = "fd00::2", .challenged = true}},
         .newcomer = "fd00:0:0:1::1",
         .gives_way = 0},
        {.name = "within the newcomer's /64, the address holding the most",
         .held = {{.address = "fd00::2"}, {.address = "fd00::1"}, {.address = "fd00::1"}},
         .newcomer = "fd00::3",
         .gives_way = 1},
    };
    // Every held stream arrives at this same instant, so which one is oldest follows from the
    // order of the arrive calls alone.
    const auto start = PairPlaces::Clock::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PairPlaces places({.in_all = 3, .per_address = 2, .typing_time = 10s});
        // Counts the calls instead of just noting them, so a callback that ran twice shows up as
        // 2.
        std::vector<int> ended(c.held.size(), 0);
        // Declared after places and ended, so the Place objects are destroyed first, while the
        // counters their callbacks write to still exist.
        std::vector<PairPlaces::Place> held;
        for (std::size_t i = 0; i < c.held.size(); ++i) {
            auto place = places.arrive(
                c.held[i].address, [&ended, i] { ++ended[i]; }, start);
            ASSERT_TRUE(place);
            if (c.held[i].challenged) {
                place->challenged(start);
            }
            held.push_back(std::move(*place));
        }
        // With later at 10s the newcomer comes exactly when the typing time of 10 s is up, and at
        // that instant the challenged streams are already no longer firm.
        auto newcomer = places.arrive(
            c.newcomer, [] {}, start + c.later);
        std::vector<int> expected_ended(c.held.size(), 0);
        if (c.gives_way) {
            expected_ended[*c.gives_way] = 1;
        }
        // Compares every counter, so a stream that was ended wrongly fails the case too, even one
        // ended while the places were still being filled.
        EXPECT_EQ(ended, expected_ended);
        if (c.refusal.empty()) {
            EXPECT_TRUE(newcomer);
            continue;
        }
        ASSERT_FALSE(newcomer);
        EXPECT_EQ(newcomer.error().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
        EXPECT_EQ(newcomer.error().error_message(), c.refusal);
        // A place given back is taken again.
        held.pop_back();
        // Dropping the last held stream leaves one of two for the address, or two of three in all,
        // so whichever bound refused the newcomer now has room.
        EXPECT_TRUE(places.arrive(
            c.newcomer, [] {}, start));
    }
}

TEST(PairPlaces, AnAddressIsCountedByItsSlash64AndAnIPv4AddressAlone) {
    // The first four groups are kept and the other four dropped, so addresses that differ only in
    // their last 64 bits share one key.
    EXPECT_EQ(network_of("fd00:1:2:3:4:5:6:7"), "fd00:1:2:3::/64");
    // An IPv4 address mapped into IPv6 gives the same key as its plain form, so one host is not
    // counted as two.
    EXPECT_EQ(network_of("::ffff:127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(network_of("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(network_of(""), "");
}

}  // namespace
}  // namespace velmarin::services
