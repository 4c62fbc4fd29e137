#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmarin::app {

// How much each client holds of something shared among nested clients, at the gate and in the
// services behind it (the listener holds /64s, a /64 addresses, an address connections; or a
// workstation its connections), and who gives way past a bound, in logarithmic time. A party is
// known by its path from the top, one key a level; a holding is counted at every level of its path.
//
// Shares are fair, not first come: past a bound, at the level where the asker's party and the
// heaviest differ, the party holding the most gives way, and a newcomer holding less is never the
// one refused. Among parties holding as much, the one whose holding changed least lately goes
// first, so a party that just came or just gave way is the last to give way again. Where what is
// held is a place in a line (connections waiting their turn), the one that changed most lately
// goes first instead: a place held longest is nearest its turn, and a party reopening what was
// just closed only takes the place of another that just came.
template <typename Key>
class FairShare {
  public:
    static constexpr std::size_t kMostLevels = 4;
    using Path = std::vector<Key>;
    enum class Ties { LeastLatelyChanged, MostLatelyChanged };

    // Parties `levels` deep (at most kMostLevels); a full path names the holder itself (a
    // connection).
    explicit FairShare(std::size_t levels, Ties ties = Ties::LeastLatelyChanged)
        : levels_(std::min(levels, kMostLevels)), ties_(ties) {}

    // `count` holdings come to (or, negative, leave) the holder at `path`, a full path; any other
    // is ignored. Parties that come to hold nothing are forgotten.
    void add(std::span<const Key> path, int count);
    // The party at `party`, a path above the holders, is weighed with `count` more (or less) of
    // what it holds elsewhere: counted for it and the parties above it, and none of its children's.
    // Weigh only a party that holds something here as well, and take the weight off before its
    // last holding leaves: one weighed and holding nothing here has nothing to give way with.
    void add_elsewhere(std::span<const Key> party, int count);
    // What the party at `path` holds; the whole top, for an empty path.
    int of(std::span<const Key> path) const;
    // What the parties right below `party` (the top's, for an empty path) that hold less than
    // `level` lack of it, together: the room they need to catch up with one holding `level`.
    // Where nothing held is taken back, this is what a bound keeps so that the heaviest gives
    // way before the room runs out rather than after.
    std::uint64_t lacking(std::span<const Key> party, int level) const;

    // Who gives way past the bound of the party `asker[0..within)` to a newcomer at the full
    // path `asker`: from that party down, at each level the child holding the most, where it
    // holds at least `margin` more than the asker's own child (or anything, where the asker's own
    // child holds nothing), or else the asker's own child and further down. None when the
    // asker's own party holds nothing there to give. A margin of 2 keeps two parties one apart
    // from taking the same holding from each other for ever; a party holding nothing is served
    // all the same, unless it is weighed as holding at least `least`: a party that has just
    // given way would otherwise take another's place at once, and that one another's, for ever.
    // Where the asker's own party holds nothing further down (a new address in a /64 holding
    // some), another party holding as much as the asker's gives way before its own neighbours.
    struct Turn {
        Path path;
        // The path is the asker's own, all the way down.
        bool own;
    };
    std::optional<Turn> giving_way(std::span<const Key> asker, std::size_t within, int margin,
                                   int least = 0) const {
        std::array<int, kMostLevels> at_each;
        at_each.fill(least);
        return giving_way(asker, within, margin, at_each);
    }
    // The same, the asker weighed at each level as holding at least `least[level]`: a party's
    // memory weighs at its own level, not on its neighbours below the party it shares with them.
    std::optional<Turn> giving_way(std::span<const Key> asker, std::size_t within, int margin,
                                   const std::array<int, kMostLevels>& least) const;

    // Visits the key of each party right below `party` that holds exactly `count`, in the order
    // they give way, until `visit` returns false.
    template <typename Visit>
    void each_holding(std::span<const Key> party, int count, Visit&& visit) const {
        const auto* node = find(party);
        if (node == nullptr) {
            return;
        }
        for (const auto& child : node->order) {
            if (child.count < count) {
                return;
            }
            if (child.count == count && !visit(child.key)) {
                return;
            }
        }
    }

  private:
    struct Node;
    struct Order {
        int count;
        std::uint64_t changed;
        Key key;

        bool operator<(const Order& other) const;
    };
    struct Node {
        int count = 0;
        // When its holding last grew or shrank, in the order of all such changes (reversed where
        // the most lately changed goes first).
        std::uint64_t changed = 0;
        std::unordered_map<Key, std::unique_ptr<Node>> children;
        // Its children, the first to give way first.
        std::set<Order> order;
    };
    static Order order_of(const Key& key, const Node& node);
    // add() and add_elsewhere(): `count` at the party or holder at `path`.
    void add_at(std::span<const Key> path, int count);
    // The node at `path`; null when that party holds nothing.
    const Node* find(std::span<const Key> path) const;

    std::size_t levels_;
    Ties ties_;
    Node top_;
    // Nodes of parties that came to hold nothing, kept for those that come.
    static constexpr std::size_t kSpare = 16;
    std::vector<typename std::unordered_map<Key, std::unique_ptr<Node>>::node_type> spare_;
    std::uint64_t changes_ = 0;
};

extern template class FairShare<std::string>;
extern template class FairShare<std::uintptr_t>;

}  // namespace velmarin::app
