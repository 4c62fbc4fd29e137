#include "app/sync/turn_order.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace velmarin::app {
namespace {

struct Wait {
    std::string net64;
    std::string address;
    std::uint64_t item;
};

// Turns taken one after another until nothing waits.
std::vector<std::uint64_t> turns_of(TurnOrder& order) {
    std::vector<std::uint64_t> turns;
    while (const auto next = order.next()) {
        turns.push_back(*next);
        order.serve(*next);
    }
    return turns;
}

void wait(TurnOrder& order, const Wait& w) {
    const std::string path[] = {w.net64, w.address};
    order.wait(path, w.item, w.item);
}

// At each level the party served least lately goes first, one never served before all; within
// an address, the item that came first.
TEST(TurnOrder, EachLevelGoesByThePartyServedLeastLately) {
    struct Case {
        std::string name;
        std::vector<Wait> waits;
        std::vector<std::uint64_t> turns;
    };
    const Case cases[] = {
        {.name = "a newcomer /64 goes before a busy /64's many",
         .waits = {{"a", "a1", 1}, {"a", "a1", 2}, {"a", "a2", 3}, {"a", "a3", 4}, {"b", "b1", 5}},
         .turns = {1, 5, 3, 4, 2}},
        {.name = "a newcomer address within a /64 holding many",
         .waits = {{"a", "a1", 1}, {"a", "a1", 2}, {"a", "a1", 3}, {"a", "a2", 4}},
         .turns = {1, 4, 2, 3}},
        {.name = "/64s by rounds, and the addresses of each by rounds of their own",
         .waits = {{"a", "a1", 1}, {"a", "a1", 2}, {"a", "a2", 3}, {"b", "b1", 4}, {"b", "b1", 5}},
         .turns = {1, 4, 3, 5, 2}},
        {.name = "an address's items in the order they came",
         .waits = {{"a", "a1", 3}, {"a", "a1", 1}, {"a", "a1", 2}},
         .turns = {1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TurnOrder order(2, 64);
        for (const auto& w : c.waits) {
            wait(order, w);
        }
        EXPECT_EQ(turns_of(order), c.turns);
        EXPECT_TRUE(order.empty());
    }
}

// A flood of 300 /64s, each asking again as soon as it is served: a newcomer /64's first item
// goes next, and its second, asked once the first is served, waits for one item of each busy
// /64 at most.
TEST(TurnOrder, ANewcomerWaitsForOneItemOfEachBusyPartyAtMost) {
    constexpr std::uint64_t kBusy = 300;
    TurnOrder order(2, 1024);
    std::uint64_t next_item = 0;
    std::unordered_map<std::uint64_t, std::string> asked_by;
    const auto ask = [&](const std::string& net64) {
        const std::string path[] = {net64, net64 + "::1"};
        order.wait(path, next_item, next_item);
        asked_by[next_item++] = net64;
    };
    for (std::uint64_t net = 0; net < kBusy; ++net) {
        for (int i = 0; i < 4; ++i) {
            ask("busy" + std::to_string(net));
        }
    }
    // Served for a while, each busy /64 asking again for each item served.
    for (int turn = 0; turn < 2'000; ++turn) {
        const auto item = *order.next();
        order.serve(item);
        ask(asked_by.at(item));
    }
    const std::string newcomer[] = {"new", "new::1"};
    order.wait(newcomer, 1'000'000, next_item++);
    EXPECT_EQ(order.next(), 1'000'000u);
    order.serve(1'000'000);
    order.wait(newcomer, 1'000'001, next_item++);
    for (std::uint64_t turn = 0;; ++turn) {
        ASSERT_LE(turn, kBusy);
        const auto item = *order.next();
        order.serve(item);
        if (item == 1'000'001) {
            break;
        }
        ask(asked_by.at(item));
    }
}

// A party that stops waiting is remembered as served when it was: asking again at once, it goes
// behind a newcomer. Past what is remembered, the party served least lately is forgotten, and
// goes as one never served.
TEST(TurnOrder, APartyServedLatelyIsRememberedAfterItStopsWaiting) {
    TurnOrder order(2, 2);
    wait(order, {"a", "a1", 1});
    EXPECT_EQ(turns_of(order), std::vector<std::uint64_t>{1});
    wait(order, {"a", "a1", 2});
    wait(order, {"b", "b1", 3});
    EXPECT_EQ(turns_of(order), (std::vector<std::uint64_t>{3, 2}));
    // "a" (and "a"/"a1") served last, "b" and "b"/"b1" before: room for two, so "b" is forgotten.
    wait(order, {"b", "b1", 4});
    wait(order, {"a", "a1", 5});
    wait(order, {"c", "c1", 6});
    EXPECT_EQ(turns_of(order), (std::vector<std::uint64_t>{4, 6, 5}));
    // An item that leaves without its turn serves nobody.
    wait(order, {"a", "a2", 7});
    wait(order, {"d", "d1", 8});
    order.leave(8);
    wait(order, {"d", "d1", 9});
    EXPECT_EQ(turns_of(order), (std::vector<std::uint64_t>{9, 7}));
}

// Past what is remembered, over many parties: those served most lately are remembered, each
// recalled as it waits again and remembered again as it is served; the rest go as never served.
TEST(TurnOrder, OfManyPartiesThoseServedMostLatelyAreRemembered) {
    TurnOrder order(2, 100);
    std::uint64_t item = 1;
    for (int round = 0; round < 3; ++round) {
        for (int party = 0; party < 1000; ++party) {
            const auto net = "n" + std::to_string(party);
            wait(order, {net, net + "a", item++});
            turns_of(order);
        }
    }
    // n960 served among the last 50 /64s (100 remembered with their addresses); n899 before.
    wait(order, {"n960", "n960a", 1'000'001});
    wait(order, {"n899", "n899a", 1'000'002});
    wait(order, {"x", "xa", 1'000'003});
    EXPECT_EQ(turns_of(order), (std::vector<std::uint64_t>{1'000'002, 1'000'003, 1'000'001}));
}

// A party forgotten goes as one never served: not waiting, when it comes to wait; waiting, at
// once, before those served less lately than it was.
TEST(TurnOrder, AForgottenPartyGoesAsOneNeverServed) {
    for (const bool waiting : {false, true}) {
        SCOPED_TRACE(waiting ? "waiting" : "not waiting");
        TurnOrder order(2, 16);
        wait(order, {"b", "b1", 1});
        wait(order, {"a", "a1", 2});
        EXPECT_EQ(turns_of(order), (std::vector<std::uint64_t>{1, 2}));
        // "a" served last; "b" waits again first.
        wait(order, {"b", "b1", 3});
        if (waiting) {
            wait(order, {"a", "a1", 4});
        }
        const std::string a[] = {"a"};
        order.forget(a);
        if (!waiting) {
            wait(order, {"a", "a1", 4});
        }
        EXPECT_EQ(turns_of(order), (std::vector<std::uint64_t>{4, 3}));
    }
}

// A party served without a turn (what it asked for was there at once) goes behind the others as
// if it had waited and had its turn: waiting, at once; not waiting, when it comes to wait, and
// served again, it is remembered as served the later time.
TEST(TurnOrder, APartyServedWithoutATurnGoesBehindAsIfItHadOne) {
    struct Case {
        std::string name;
        std::vector<Wait> before;  // wait before the parties are served
        std::vector<std::vector<std::string>> served;
        std::vector<Wait> after;  // wait after
        std::vector<std::uint64_t> turns;
    };
    const Case cases[] = {
        {.name = "served before it waits: behind a newcomer that came after it",
         .served = {{"a", "a1"}},
         .after = {{"a", "a1", 1}, {"b", "b1", 2}},
         .turns = {2, 1}},
        {.name = "its /64 served through another address: the address goes behind the /64's",
         .served = {{"a", "a2"}},
         .after = {{"a", "a1", 1}, {"b", "b1", 2}},
         .turns = {2, 1}},
        {.name = "while it waits: behind those waiting with it",
         .before = {{"a", "a1", 1}, {"b", "b1", 2}},
         .served = {{"a", "a1"}},
         .turns = {2, 1}},
        {.name = "within its /64 while it waits: behind its neighbour",
         .before = {{"a", "a1", 1}, {"a", "a2", 2}},
         .served = {{"a", "a1"}},
         .turns = {2, 1}},
        {.name = "the later of two services counts",
         .served = {{"a", "a1"}, {"b", "b1"}, {"a", "a1"}},
         .after = {{"a", "a1", 1}, {"b", "b1", 2}},
         .turns = {2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TurnOrder order(2, 64);
        for (const auto& w : c.before) {
            wait(order, w);
        }
        for (const auto& path : c.served) {
            order.served(path);
        }
        for (const auto& w : c.after) {
            wait(order, w);
        }
        EXPECT_EQ(turns_of(order), c.turns);
    }
}

}  // namespace
}  // namespace velmarin::app
