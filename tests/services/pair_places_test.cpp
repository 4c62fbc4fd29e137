#include "services/pair_places.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmarin::services {
namespace {

// Streams held before a newcomer arrives, oldest first, and what becomes of the newcomer: the
// held stream that gives it its place, or its refusal.
TEST(PairPlaces, ANewcomerTakesThePlaceOfTheOldestStreamWithoutAHelloOfTheHeaviestAddress) {
    struct Held {
        std::string address;
        bool hello = false;
    };
    struct Case {
        std::string name;
        std::vector<Held> held;
        std::string newcomer;
        std::optional<std::size_t> gives_way;  // none: nobody does
        std::string refusal;                   // empty: the newcomer has a place
    };
    const std::string kAddressFull =
        "this server already has 2 pairing exchanges open from your address, as many as it takes; "
        "try again once one has closed";
    const std::string kAllFull =
        "this server already has 3 pairing exchanges open, as many as it takes; try again once one "
        "has closed";
    const Case cases[] = {
        {.name = "a free place",
         .held = {{.address = "a"}},
         .newcomer = "b",
         .gives_way = std::nullopt,
         .refusal = ""},
        {.name = "no hello, at its address's bound",
         .held = {{.address = "a"}, {.address = "a"}},
         .newcomer = "a",
         .gives_way = 0,
         .refusal = ""},
        {.name = "past its hello the older keeps its place",
         .held = {{.address = "a", .hello = true}, {.address = "a"}},
         .newcomer = "a",
         .gives_way = 1,
         .refusal = ""},
        {.name = "with hellos, at its address's bound",
         .held = {{.address = "a", .hello = true}, {.address = "a", .hello = true}},
         .newcomer = "a",
         .gives_way = std::nullopt,
         .refusal = kAddressFull},
        {.name = "at the listener's bound, the address holding the most",
         .held = {{.address = "b"}, {.address = "a"}, {.address = "a"}},
         .newcomer = "c",
         .gives_way = 1,
         .refusal = ""},
        {.name = "at the listener's bound, the heaviest's stream that has not said hello",
         .held = {{.address = "b", .hello = true}, {.address = "c"}, {.address = "b"}},
         .newcomer = "d",
         .gives_way = 2,
         .refusal = ""},
        {.name = "at the listener's bound, the oldest of those holding as much",
         .held = {{.address = "c"}, {.address = "b"}, {.address = "a"}},
         .newcomer = "d",
         .gives_way = 0,
         .refusal = ""},
        {.name = "a tie goes against the newcomer's own address",
         .held = {{.address = "b"}, {.address = "b"}, {.address = "a"}},
         .newcomer = "a",
         .gives_way = 2,
         .refusal = ""},
        {.name = "a lighter address never gives way to a heavier newcomer",
         .held = {{.address = "a", .hello = true}, {.address = "b"}, {.address = "c"}},
         .newcomer = "a",
         .gives_way = std::nullopt,
         .refusal = kAllFull},
        {.name = "with hellos, at the listener's bound",
         .held = {{.address = "a", .hello = true},
                  {.address = "b", .hello = true},
                  {.address = "c", .hello = true}},
         .newcomer = "d",
         .gives_way = std::nullopt,
         .refusal = kAllFull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PairPlaces places({.in_all = 3, .per_address = 2});
        std::vector<int> ended(c.held.size(), 0);
        std::vector<PairPlaces::Place> held;
        for (std::size_t i = 0; i < c.held.size(); ++i) {
            auto place = places.arrive(c.held[i].address, [&ended, i] { ++ended[i]; });
            ASSERT_TRUE(place);
            if (c.held[i].hello) {
                place->hello();
            }
            held.push_back(std::move(*place));
        }
        auto newcomer = places.arrive(c.newcomer, [] {});
        std::vector<int> expected_ended(c.held.size(), 0);
        if (c.gives_way) {
            expected_ended[*c.gives_way] = 1;
        }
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
        EXPECT_TRUE(places.arrive(c.newcomer, [] {}));
    }
}

}  // namespace
}  // namespace velmarin::services
