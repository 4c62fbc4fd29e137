#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmarin::app {

// Whose turn comes next among nested parties that wait (the listener holds /64s, a /64
// addresses, an address what waits: its connections, or their handshake steps), in logarithmic
// time. At each level the party served least lately goes first, one not served lately at all
// before every other, and among those the one that came to wait first; within the last party,
// the item that came first. An item's turn serves every party on its path, which then go behind
// all others waiting at their level: a flood from many parties, each asking again as soon as it
// is served, keeps a newcomer behind one item of each busy party at most, and a party served
// nothing lately goes before all of them. FairShare says who gives way past a bound; this says
// who goes first.
//
// When a party was served is remembered after it stops waiting, for the `remembered` served
// most lately (those forgotten count as never served), so a party that asks again at once does
// not come back as a newcomer. That memory is kept in a few blocks of its own, never a block per
// party: a flood's thousands of parties, each remembered in small blocks taken while the flood's
// buffers came and went, kept the pages of those buffers resident long after the flood (a party
// is known there by a 64-bit hash of its path; two whose hashes meet share a memory).
class TurnOrder {
  public:
    using Path = std::span<const std::string>;

    // Parties `levels` deep; an item waits in a party of the last level.
    TurnOrder(std::size_t levels, std::size_t remembered);
    ~TurnOrder();
    TurnOrder(const TurnOrder&) = delete;
    TurnOrder& operator=(const TurnOrder&) = delete;

    // `item` waits in the party at `path` (one key a level), placed among that party's items by
    // `order`, the smallest first; a party that comes to wait with it is placed by the same
    // `order` among the parties served as lately. An item already waiting keeps its place.
    void wait(Path path, std::uint64_t item, std::uint64_t order);
    bool waits(std::uint64_t item) const { return items_.contains(item); }
    // `item` stops waiting without a turn; nothing when it does not wait.
    void leave(std::uint64_t item);
    // The item whose turn comes next; none when nothing waits.
    std::optional<std::uint64_t> next() const;
    // `item` has its turn now: it stops waiting, and each party on its path is served.
    void serve(std::uint64_t item);
    // Each party on `path` is served now without a turn (what it asked for was there at once):
    // those waiting go behind the others at their level, and the rest are remembered as served
    // now, as if they had waited and had their turn. Without allocating where each was served
    // before and is still remembered.
    void served(Path path);
    // What is remembered of when the party at `path` was last served is forgotten: it comes to
    // wait again as a party not served lately, and if it waits now, it goes on waiting as one.
    // The one rule for it: a party comes as a newcomer where what it asks for now is newly begun,
    // not more of what its last turns let in (a sparse flow before busy ones): a /64 whose last
    // turn's connection holds nothing past the line any more, a new channel whose first calls
    // only its head start let in.
    void forget(Path path);
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

  private:
    struct Node;
    struct Place {
        // When it was last served, in the order of all turns; 0: not lately.
        std::uint64_t served;
        std::uint64_t order;
        std::string key;

        bool operator<(const Place& other) const {
            return std::tie(served, order, key) < std::tie(other.served, other.order, other.key);
        }
    };
    struct Node {
        std::uint64_t served = 0;
        std::uint64_t order = 0;
        std::unordered_map<std::string, std::unique_ptr<Node>> children;
        // Its children, whose turn comes first first.
        std::set<Place> turns;
        // At the last level: its items by their order.
        std::set<std::pair<std::uint64_t, std::uint64_t>> items;
    };
    struct Waiting {
        std::vector<std::string> path;
        std::uint64_t order;
    };

    // When each party that stopped waiting was last served, for `most` of them at most, those
    // served most lately; in two vectors that grow to their size and no further.
    class Memory {
      public:
        explicit Memory(std::size_t most) : most_(most) {}
        // What is remembered of `key`, forgotten as it is told; 0: nothing.
        std::uint64_t take(std::uint64_t key);
        // `key` was served at `served`, the least lately served forgotten past `most`.
        void put(std::uint64_t key, std::uint64_t served);

      private:
        struct Slot {
            std::uint64_t key = 0;  // 0: free
            std::uint64_t served = 0;
        };
        std::size_t find(std::uint64_t key) const;
        void erase_at(std::size_t at);
        void grow();
        std::size_t most_;
        std::size_t size_ = 0;
        // Open addressing, by linear probing; a power of two long, at most half full.
        std::vector<Slot> slots_;
        // (served, key), the least lately served first; an entry whose key is no longer
        // remembered as served then is left for later and skipped.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> by_time_;
    };

    // The nodes from the top to the item's party.
    std::vector<Node*> chain_of(const std::vector<std::string>& path);
    static std::uint64_t key_of(std::span<const std::string> prefix);
    void remember(std::span<const std::string> prefix, std::uint64_t served);
    std::uint64_t recall(std::span<const std::string> prefix);

    std::size_t levels_;
    std::size_t remembered_;
    Node top_;
    std::unordered_map<std::uint64_t, Waiting> items_;
    std::uint64_t turns_ = 0;
    Memory memory_;
};

}  // namespace velmarin::app
