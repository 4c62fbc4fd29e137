/*
 * Picks whose waiting item comes next by walking a tree of parties, one level a key, and taking
 * the first of each level's turns. wait() builds the branch for an item; serve() stamps every
 * party on it with one new turn number, then removes the item through leave(). A party left with
 * nothing drops out of the tree, and its number moves to a bounded hash table, from which wait()
 * takes it back when the party returns.
 */
#include "app/sync/turn_order.hpp"

#include <algorithm>
#include <functional>
#include <random>

namespace velmarin::app {

TurnOrder::TurnOrder(std::size_t levels, std::size_t remembered)
    : levels_(std::max<std::size_t>(levels, 1)), remembered_(remembered), memory_(remembered) {}

TurnOrder::~TurnOrder() = default;

namespace {

// The parties are addresses and networks a stranger picks: keyed by a value of this process's
// own, so that nobody can choose addresses whose keys crowd one run of the memory's slots.
std::uint64_t process_seed() {
    static const std::uint64_t seed = [] {
        std::random_device device;
        return (std::uint64_t(device()) << 32) ^ device();
    }();
    return seed;
}

}  // namespace

// The same prefix gives the same key for the life of the process only. The length and the sequence
// of keys both enter the hash, so a network and an address within it are remembered apart.
std::uint64_t TurnOrder::key_of(std::span<const std::string> prefix) {
    std::uint64_t hash = process_seed() ^ prefix.size();
    for (const auto& key : prefix) {
        hash = (hash ^ std::hash<std::string>{}(key)) * 0x9e3779b97f4a7c15ULL;
        hash ^= hash >> 29;
    }
    // Every bit of the seed reaches the low bits, which pick the slot.
    hash = (hash ^ (hash >> 30)) * 0xbf58476d1ce4e5b9ULL;
    hash = (hash ^ (hash >> 27)) * 0x94d049bb133111ebULL;
    hash ^= hash >> 31;
    // 0 marks a free slot.
    return hash == 0 ? 1 : hash;
}

void TurnOrder::remember(std::span<const std::string> prefix, std::uint64_t served) {
    // A number of 0 means never served, which is also what recall() answers for an unknown party,
    // so it needs no slot.
    if (served != 0 && remembered_ != 0) {
        memory_.put(key_of(prefix), served);
    }
}

std::uint64_t TurnOrder::recall(std::span<const std::string> prefix) {
    // Taking removes the entry: a party's number is held either by its node or by the memory, not
    // by both.
    return remembered_ == 0 ? 0 : memory_.take(key_of(prefix));
}

// Gives the slot holding the key, or the free slot where it would go. The mask needs a
// power-of-two size above zero, and the probe ends only because put() keeps at least half the
// slots free.
std::size_t TurnOrder::Memory::find(std::uint64_t key) const {
    const auto mask = slots_.size() - 1;
    for (auto at = std::size_t(key) & mask;; at = (at + 1) & mask) {
        if (slots_[at].key == key || slots_[at].key == 0) {
            return at;
        }
    }
}

void TurnOrder::Memory::erase_at(std::size_t at) {
    // Those after it in its run move back into the gap where their probe allows, so that no
    // run is broken by a free slot.
    const auto mask = slots_.size() - 1;
    auto gap = at;
    for (auto next = (gap + 1) & mask; slots_[next].key != 0; next = (next + 1) & mask) {
        const auto home = std::size_t(slots_[next].key) & mask;
        // An entry may move back only if the gap is not before its home slot. With homes 3, 3 and
        // 5 in slots 3, 4 and 5, erasing slot 3 moves the second entry there; the third stays,
        // since a probe for it starts at 5 and would miss it in slot 4.
        if (((next - home) & mask) >= ((next - gap) & mask)) {
            slots_[gap] = slots_[next];
            gap = next;
        }
    }
    slots_[gap] = Slot{};
    --size_;
}

void TurnOrder::Memory::grow() {
    std::vector<Slot> old(std::max<std::size_t>(16, slots_.size() * 2));
    old.swap(slots_);
    for (const auto& slot : old) {
        if (slot.key != 0) {
            // A home slot depends on the table size, so every entry is placed anew.
            slots_[find(slot.key)] = slot;
        }
    }
}

std::uint64_t TurnOrder::Memory::take(std::uint64_t key) {
    // This also keeps find() from running on a table that has no slots yet.
    if (size_ == 0) {
        return 0;
    }
    const auto at = find(key);
    if (slots_[at].key == 0) {
        return 0;
    }
    const auto served = slots_[at].served;
    erase_at(at);
    return served;
}

void TurnOrder::Memory::put(std::uint64_t key, std::uint64_t served) {
    // Growing comes before find(), as it moves the slots: with 8 of 16 in use, the next put makes
    // it 32.
    if ((size_ + 1) * 2 > slots_.size()) {
        grow();
    }
    const auto at = find(key);
    if (slots_[at].key == 0) {
        slots_[at].key = key;
        ++size_;
    }
    slots_[at].served = served;
    const auto later = std::greater<>{};
    by_time_.emplace_back(served, key);
    std::ranges::push_heap(by_time_, later);
    // The least lately served is forgotten: it counts as never served, still before all.
    while (size_ > most_) {
        std::ranges::pop_heap(by_time_, later);
        const auto [when, whose] = by_time_.back();
        by_time_.pop_back();
        // The heap may hold outdated pairs. If a key was put with 5 and later with 9, popping the
        // 5 finds 9 in its slot and erases nothing; the loop goes on to a pair that still matches.
        if (const auto found = find(whose);
            slots_[found].key == whose && slots_[found].served == when) {
            erase_at(found);
        }
    }
    // Entries left behind by what was taken or served again are dropped once they are as many
    // as those remembered.
    if (by_time_.size() > 2 * std::max<std::size_t>(size_, 8)) {
        by_time_.clear();
        for (const auto& slot : slots_) {
            if (slot.key != 0) {
                by_time_.emplace_back(slot.served, slot.key);
            }
        }
        std::ranges::make_heap(by_time_, later);
    }
}

void TurnOrder::wait(Path path, std::uint64_t item, std::uint64_t order) {
    if (path.size() != levels_ || items_.contains(item)) {
        return;
    }
    std::vector<std::string> prefix;
    Node* node = &top_;
    for (const auto& key : path) {
        prefix.push_back(key);
        auto found = node->children.find(key);
        if (found == node->children.end()) {
            auto child = std::make_unique<Node>();
            child->served = recall(prefix);
            child->order = order;
            // The entry in turns repeats the node's served and order; later lookups rebuild it
            // from the node, so the two must change together.
            node->turns.insert({.served = child->served, .order = order, .key = key});
            found = node->children.emplace(key, std::move(child)).first;
        }
        node = found->second.get();
    }
    node->items.emplace(order, item);
    items_.emplace(item, Waiting{.path = std::move(prefix), .order = order});
}

std::vector<TurnOrder::Node*> TurnOrder::chain_of(const std::vector<std::string>& path) {
    std::vector<Node*> chain{&top_};
    for (const auto& key : path) {
        // Each party on a waiting item's path has a node, because leave() removes only empty ones.
        // chain[0] is the top, and chain[n] belongs to path[n - 1].
        chain.push_back(chain.back()->children.at(key).get());
    }
    return chain;
}

void TurnOrder::leave(std::uint64_t item) {
    const auto found = items_.find(item);
    if (found == items_.end()) {
        return;
    }
    // Moved out before the erase, since the path is still needed to climb the branch.
    auto [path, order] = std::move(found->second);
    items_.erase(found);
    const auto chain = chain_of(path);
    chain.back()->items.erase({order, item});
    // Parties left holding nothing stop waiting, from the bottom up; their service is remembered.
    for (std::size_t level = path.size(); level > 0; --level) {
        Node& node = *chain[level];
        if (!node.items.empty() || !node.children.empty()) {
            break;
        }
        Node& parent = *chain[level - 1];
        const auto& key = path[level - 1];
        // The turns entry and the remembered number are both read from the node, so they come
        // before the erase that destroys it.
        parent.turns.erase({.served = node.served, .order = node.order, .key = key});
        remember(std::span(path).first(level), node.served);
        parent.children.erase(key);
    }
}

std::optional<std::uint64_t> TurnOrder::next() const {
    const Node* node = &top_;
    for (std::size_t level = 0; level < levels_; ++level) {
        if (node->turns.empty()) {
            return std::nullopt;
        }
        node = node->children.at(node->turns.begin()->key).get();
    }
    if (node->items.empty()) {
        return std::nullopt;
    }
    return node->items.begin()->second;
}

void TurnOrder::serve(std::uint64_t item) {
    const auto found = items_.find(item);
    if (found == items_.end()) {
        return;
    }
    const auto& path = found->second.path;
    const auto chain = chain_of(path);
    const auto now = ++turns_;
    for (std::size_t level = 1; level < chain.size(); ++level) {
        Node& node = *chain[level];
        // Extracted while the node still has its old number, by which the entry is found; a set's
        // key cannot be changed in place.
        auto place = chain[level - 1]->turns.extract(
            {.served = node.served, .order = node.order, .key = path[level - 1]});
        node.served = now;
        if (!place.empty()) {
            place.value().served = now;
            chain[level - 1]->turns.insert(std::move(place));
        }
    }
    leave(item);
}

void TurnOrder::served(Path path) {
    if (path.size() != levels_) {
        return;
    }
    const auto now = ++turns_;
    Node* node = &top_;
    for (std::size_t level = 0; level < levels_; ++level) {
        const auto& key = path[level];
        if (node != nullptr) {
            if (const auto found = node->children.find(key); found != node->children.end()) {
                Node& child = *found->second;
                auto place =
                    node->turns.extract({.served = child.served, .order = child.order, .key = key});
                child.served = now;
                place.value().served = now;
                node->turns.insert(std::move(place));
                node = &child;
                continue;
            }
            // Once a party has no node, none below it has one either, so the remaining levels go
            // to the memory. With a network waiting but not this address, the network's node is
            // stamped and the address is remembered.
            node = nullptr;
        }
        // Not waiting: what is remembered of it moves to now.
        remember(path.first(level + 1), now);
    }
}

void TurnOrder::forget(Path path) {
    Node* parent = &top_;
    for (std::size_t level = 0; level < path.size(); ++level) {
        const auto found = parent->children.find(path[level]);
        if (found == parent->children.end()) {
            break;
        }
        Node& node = *found->second;
        // Only the last party on the path is reset; those above it keep their numbers.
        if (level + 1 < path.size()) {
            parent = &node;
            continue;
        }
        // Waiting: placed again among its level's parties as one not served lately.
        auto place =
            parent->turns.extract({.served = node.served, .order = node.order, .key = path[level]});
        node.served = 0;
        place.value().served = 0;
        parent->turns.insert(std::move(place));
        return;
    }
    (void)recall(path);
}

}  // namespace velmarin::app
