#include "app/sync/fair_share.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <tuple>

namespace velmarin::app {
namespace {

using Share = FairShare<std::string>;
using Path = Share::Path;

std::optional<std::string> giver(const Share& share, const Path& asker, std::size_t within,
                                 int margin) {
    const auto turn = share.giving_way(asker, within, margin);
    if (!turn) {
        return std::nullopt;
    }
    std::string said = turn->own ? "own " : "";
    for (const auto& key : turn->path) {
        said += "/" + key;
    }
    return said;
}

// Past a bound, the party holding the most gives way at the level where it and the asker's
// differ; among parties holding as much, the one whose holding changed least lately.
TEST(FairShare, ThePartyHoldingTheMostGivesWayWhereItAndTheAskersDiffer) {
    Share share(3);
    const auto hold = [&](const Path& path, int count) { share.add(path, count); };
    hold({"a", "a1", "c1"}, 3);
    hold({"a", "a2", "c2"}, 2);
    hold({"b", "b1", "c3"}, 4);
    hold({"c", "c1", "c4"}, 1);
    EXPECT_EQ(share.of(Path{}), 10);
    EXPECT_EQ(share.of(Path{"a"}), 5);
    EXPECT_EQ(share.of(Path{"a", "a2"}), 2);

    // The listener's bound: "a" holds the most, within it "a1", within that "c1".
    EXPECT_EQ(giver(share, {"d", "d1", "c9"}, 0, 1), "/a/a1/c1");
    // "a"'s own: not "a" again, but within it, where the asker's address holds less.
    EXPECT_EQ(giver(share, {"a", "a3", "c9"}, 0, 2), "/a/a1/c1");
    // An asker whose own connection holds the most finds itself.
    EXPECT_EQ(giver(share, {"a", "a1", "c1"}, 0, 2), "own /a/a1/c1");
    // One apart is not enough where a margin of 2 is asked; nothing of its own to give.
    EXPECT_EQ(giver(share, {"c", "c2", "c9"}, 2, 2), std::nullopt);
    // Within "c": nothing held but by its one connection, which holds 1 against the asker's 0.
    EXPECT_EQ(giver(share, {"c", "c2", "c9"}, 1, 1), "/c/c1/c4");

    // Equal holdings: the one changed least lately gives way first, and a party that has just
    // given way is the last.
    hold({"b", "b1", "c3"}, 1);  // "b" 5, changed after "a"
    EXPECT_EQ(giver(share, {"d", "d1", "c9"}, 0, 1), "/a/a1/c1");
    hold({"a", "a1", "c1"}, -1);  // "a" gave way: 4
    hold({"a", "a1", "c1"}, 1);   // and took one back: 5, changed last
    EXPECT_EQ(giver(share, {"d", "d1", "c9"}, 0, 1), "/b/b1/c3");

    // Parties that come to hold nothing are forgotten.
    hold({"c", "c1", "c4"}, -1);
    EXPECT_EQ(share.of(Path{"c"}), 0);
    EXPECT_EQ(giver(share, {"c", "c1", "c4"}, 1, 1), std::nullopt);
    // What is not held cannot leave.
    hold({"e", "e1", "c5"}, -1);
    EXPECT_EQ(share.of(Path{}), 10);
}

// A party holding nothing is served whatever margin is asked, wherever every other party holds
// one: the oldest holding of those holding the most gives way.
TEST(FairShare, APartyHoldingNothingIsServedWhereEveryOtherHoldsOne) {
    Share share(3);
    for (const char* party : {"a", "b", "c"}) {
        share.add(Path{party, std::string(party) + "1", std::string(party) + "c"}, 1);
    }
    EXPECT_EQ(giver(share, {"d", "d1", "dc"}, 0, 2), "/a/a1/ac");
    // Within its own party too, where its address holds nothing.
    EXPECT_EQ(giver(share, {"a", "a2", "ac2"}, 1, 2), "/a/a1/ac");
    // A new address of a /64 holding one, where another /64 holds as much: that one gives way,
    // not its neighbour's one place, which it would take back the moment it asked again.
    EXPECT_EQ(giver(share, {"a", "a2", "ac2"}, 0, 2), "/b/b1/bc");
    share.add(Path{"a", "a1", "ac"}, 1);
    EXPECT_EQ(giver(share, {"a", "a2", "ac2"}, 0, 2), "/a/a1/ac");
    share.add(Path{"a", "a1", "ac"}, -1);
    // One holding one takes nobody's one: its own connection finds itself.
    EXPECT_EQ(giver(share, {"a", "a1", "ac"}, 0, 2), "own /a/a1/ac");
    // One holding nothing but weighed as holding one is refused alike, and served by a party
    // holding two more.
    EXPECT_EQ(share.giving_way(Path{"d", "d1", "dc"}, 0, 2, 1), std::nullopt);
    share.add(Path{"b", "b1", "bc"}, 2);
    ASSERT_TRUE(share.giving_way(Path{"d", "d1", "dc"}, 0, 2, 1));
    EXPECT_EQ(share.giving_way(Path{"d", "d1", "dc"}, 0, 2, 1)->path, (Path{"b", "b1", "bc"}));
}

// A party weighed with what it holds elsewhere gives way by its whole weight, but only its own
// holdings here are given; the weight goes with the last of them.
TEST(FairShare, WhatAPartyHoldsElsewhereWeighsItNotItsNeighbours) {
    Share share(2);
    share.add(Path{"a", "a1"}, 1);
    share.add(Path{"b", "b1"}, 2);
    share.add_elsewhere(Path{"a"}, 3);
    EXPECT_EQ(share.of(Path{"a"}), 4);
    EXPECT_EQ(share.of(Path{"a", "a1"}), 1);
    EXPECT_EQ(share.of(Path{}), 6);
    // "a" now the heaviest: its one holding gives way, to a newcomer and to "b" alike.
    EXPECT_EQ(giver(share, {"c", "c1"}, 0, 1), "/a/a1");
    EXPECT_EQ(giver(share, {"b", "b2"}, 0, 1), "/a/a1");
    // Its own newcomer is weighed by it too: one of its own goes, not b's.
    EXPECT_EQ(giver(share, {"a", "a2"}, 0, 1), "/a/a1");
    // Full paths are not parties above the holders; the weight leaves before the last holding.
    share.add_elsewhere(Path{"a", "a1"}, 5);
    EXPECT_EQ(share.of(Path{"a", "a1"}), 1);
    share.add_elsewhere(Path{"a"}, -3);
    share.add(Path{"a", "a1"}, -1);
    EXPECT_EQ(share.of(Path{"a"}), 0);
    EXPECT_EQ(giver(share, {"c", "c1"}, 0, 1), "/b/b1");
}

// What the parties holding less than a level lack of it, at the level asked: those holding as
// much or more lack nothing, and within a party only its own children count.
TEST(FairShare, ThePartiesHoldingLessLackWhatTheyNeedToCatchUp) {
    Share share(2);
    share.add(Path{"a", "a1"}, 7);
    share.add(Path{"b", "b1"}, 2);
    share.add(Path{"b", "b2"}, 1);
    share.add(Path{"c", "c1"}, 5);
    // "b" holds 3, "c" 5, "a" 7.
    EXPECT_EQ(share.lacking(Path{}, 6), 3u + 1u);
    EXPECT_EQ(share.lacking(Path{}, 5), 2u);
    EXPECT_EQ(share.lacking(Path{}, 3), 0u);
    EXPECT_EQ(share.lacking(Path{}, 0), 0u);
    EXPECT_EQ(share.lacking(Path{"b"}, 4), 2u + 3u);
    EXPECT_EQ(share.lacking(Path{"d"}, 4), 0u) << "a party holding nothing has none below it";
    // A party that comes to hold nothing is gone, not one lacking the whole level.
    share.add(Path{"c", "c1"}, -5);
    EXPECT_EQ(share.lacking(Path{}, 6), 3u);
}

// The shares kept in order as holdings come and go agree with weighing every party anew.
TEST(FairShare, AgreesWithWeighingEveryPartyAnew) {
    struct Held {
        int count = 0;
        std::uint64_t changed = 0;
    };
    std::map<Path, Held> model;
    std::uint64_t changes = 0;
    Share share(3);
    const auto weigh = [&](const Path& asker, std::size_t within,
                           int margin) -> std::optional<std::string> {
        Path at(asker.begin(), asker.begin() + within);
        bool own = true;
        for (std::size_t level = within; level < 3; ++level) {
            const Path* most = nullptr;
            for (const auto& [path, held] : model) {
                if (path.size() != level + 1 || !std::equal(at.begin(), at.end(), path.begin())) {
                    continue;
                }
                const auto& best = most == nullptr ? Held{} : model.at(*most);
                if (most == nullptr ||
                    std::tie(best.count, held.changed) < std::tie(held.count, best.changed)) {
                    most = &path;
                }
            }
            if (most == nullptr) {
                return std::nullopt;
            }
            if (own) {
                auto mine = at;
                mine.push_back(asker[level]);
                const int held = model.contains(mine) ? model.at(mine).count : 0;
                if (held > 0 && model.at(*most).count < held + margin) {
                    // A newcomer below: the heaviest other party holding as much gives way.
                    const auto new_address = [&] {
                        auto address = mine;
                        address.push_back(asker[level + 1]);
                        return !model.contains(address);
                    };
                    if (level == 0 && new_address()) {
                        const Path* other = nullptr;
                        for (const auto& [path, party] : model) {
                            if (path.size() != level + 1 || path == mine ||
                                !std::equal(at.begin(), at.end(), path.begin())) {
                                continue;
                            }
                            const auto& best = other == nullptr ? Held{} : model.at(*other);
                            if (other == nullptr || std::tie(best.count, party.changed) <
                                                        std::tie(party.count, best.changed)) {
                                other = &path;
                            }
                        }
                        if (other != nullptr && model.at(*other).count >= held) {
                            own = false;
                            at = *other;
                            continue;
                        }
                    }
                    at = mine;
                    continue;
                }
                own = false;
            }
            at = *most;
        }
        std::string said = own ? "own " : "";
        for (const auto& key : at) {
            said += "/" + key;
        }
        return said;
    };
    std::mt19937 random(7);
    const auto pick = [&](int n) { return std::string(1, char('a' + random() % n)); };
    for (int step = 0; step < 3000; ++step) {
        const Path path{pick(3), pick(3), pick(3)};
        // Never more given up than held.
        const int held = model.contains(path) ? model.at(path).count : 0;
        const int count = std::max(int(random() % 5) - 2, -held);
        if (count != 0) {
            ++changes;
            for (std::size_t level = 0; level <= 3; ++level) {
                auto& party = model[Path(path.begin(), path.begin() + level)];
                party.count += count;
                party.changed = changes;
            }
            std::erase_if(model, [](const auto& entry) {
                return !entry.first.empty() && entry.second.count == 0;
            });
        }
        share.add(path, count);
        const Path asker{pick(3), pick(3), pick(3)};
        for (std::size_t within = 0; within <= 2; ++within) {
            for (const int margin : {1, 2}) {
                ASSERT_EQ(giver(share, asker, within, margin), weigh(asker, within, margin))
                    << "step " << step << ", within " << within << ", margin " << margin;
            }
        }
        ASSERT_EQ(share.of(Path{path[0]}),
                  model.contains({path[0]}) ? model.at({path[0]}).count : 0);
    }
}

}  // namespace
}  // namespace velmarin::app
