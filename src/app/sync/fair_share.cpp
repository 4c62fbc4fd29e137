#include "app/sync/fair_share.hpp"

#include <algorithm>
#include <tuple>

namespace velmarin::app {

template <typename Key>
bool FairShare<Key>::Order::operator<(const Order& other) const {
    // The most first; then the least lately changed, each change being the only one of its time.
    return std::tie(other.count, changed) < std::tie(count, other.changed);
}

template <typename Key>
typename FairShare<Key>::Order FairShare<Key>::order_of(const Key& key, const Node& node) {
    return {.count = node.count, .changed = node.changed, .key = key};
}

template <typename Key>
const typename FairShare<Key>::Node* FairShare<Key>::find(std::span<const Key> path) const {
    const Node* node = &top_;
    for (const auto& key : path) {
        const auto found = node->children.find(key);
        if (found == node->children.end()) {
            return nullptr;
        }
        node = found->second.get();
    }
    return node;
}

template <typename Key>
void FairShare<Key>::add(std::span<const Key> path, int count) {
    if (path.size() == levels_) {
        add_at(path, count);
    }
}

template <typename Key>
void FairShare<Key>::add_elsewhere(std::span<const Key> party, int count) {
    if (!party.empty() && party.size() < levels_) {
        add_at(party, count);
    }
}

template <typename Key>
void FairShare<Key>::add_at(std::span<const Key> path, int count) {
    if (count == 0) {
        return;
    }
    // Each node's place in its parent's order is taken out while its holding changes, and put
    // back in the same allocation; a party that comes, or that comes to hold nothing, takes or
    // leaves a spare one. Most of a workstation's calls are a connection coming to hold one
    // unfinished request and then none.
    std::array<Node*, kMostLevels + 1> chain{&top_};
    std::array<typename std::set<Order>::node_type, kMostLevels> places;
    for (std::size_t level = 0; level < path.size(); ++level) {
        auto& children = chain[level]->children;
        auto found = children.find(path[level]);
        if (found == children.end()) {
            // What is not held cannot leave.
            if (count < 0) {
                for (std::size_t back = level; back > 0; --back) {
                    chain[back - 1]->order.insert(std::move(places[back - 1]));
                }
                return;
            }
            if (spare_.empty()) {
                found = children.emplace(path[level], std::make_unique<Node>()).first;
            } else {
                auto room = std::move(spare_.back());
                spare_.pop_back();
                room.key() = path[level];
                found = children.insert(std::move(room)).position;
            }
        } else {
            places[level] = chain[level]->order.extract(order_of(path[level], *found->second));
        }
        chain[level + 1] = found->second.get();
    }
    ++changes_;
    const auto when = ties_ == Ties::LeastLatelyChanged ? changes_ : ~changes_;
    for (std::size_t level = 0; level <= path.size(); ++level) {
        chain[level]->count += count;
        chain[level]->changed = when;
    }
    for (std::size_t level = path.size(); level > 0; --level) {
        auto& parent = *chain[level - 1];
        const auto& key = path[level - 1];
        if (chain[level]->count == 0) {
            auto room = parent.children.extract(key);
            if (spare_.size() < kSpare) {
                spare_.push_back(std::move(room));
            }
        } else if (places[level - 1]) {
            places[level - 1].value() = order_of(key, *chain[level]);
            parent.order.insert(std::move(places[level - 1]));
        } else {
            parent.order.insert(order_of(key, *chain[level]));
        }
    }
}

template <typename Key>
int FairShare<Key>::of(std::span<const Key> path) const {
    const auto* node = find(path);
    return node == nullptr ? 0 : node->count;
}

template <typename Key>
std::uint64_t FairShare<Key>::lacking(std::span<const Key> party, int level) const {
    const auto* node = find(party);
    std::uint64_t lack = 0;
    if (node == nullptr) {
        return lack;
    }
    // The order is the most first: the lightest are at its end.
    for (auto it = node->order.rbegin(); it != node->order.rend() && it->count < level; ++it) {
        lack += static_cast<std::uint64_t>(std::int64_t{level} - it->count);
    }
    return lack;
}

template <typename Key>
std::optional<typename FairShare<Key>::Turn> FairShare<Key>::giving_way(
    std::span<const Key> asker, std::size_t within, int margin,
    const std::array<int, kMostLevels>& least) const {
    const auto* node = find(asker.first(within));
    if (node == nullptr) {
        return std::nullopt;
    }
    // The first level below `within` at which the asker's own party holds nothing: a newcomer
    // there, however much the parties above it hold.
    std::size_t fresh = levels_;
    for (auto [at, level] = std::pair{node, within}; level < levels_; ++level) {
        const auto found = at->children.find(asker[level]);
        if (found == at->children.end()) {
            fresh = level;
            break;
        }
        at = found->second.get();
    }
    Turn turn{.path = Path(asker.begin(), asker.begin() + within), .own = true};
    for (std::size_t level = within; level < levels_; ++level) {
        if (node->order.empty()) {
            return std::nullopt;
        }
        auto most = node->order.begin();
        const Node* own = nullptr;
        if (turn.own) {
            const auto found = node->children.find(asker[level]);
            own = found == node->children.end() ? nullptr : found->second.get();
            const int held = std::max(own == nullptr ? 0 : own->count, least[level]);
            if (held > 0 && most->count < held + margin) {
                // A newcomer further down, inside a party holding as much as another: the other
                // gives way, not one of the newcomer's own neighbours. Their places only change
                // hands within the party, and two neighbours, each cut off a moment after it came
                // and so a newcomer again, would take the same place from each other for ever.
                if (least[level] == 0 && fresh > level && fresh + 1 < levels_ && own != nullptr) {
                    if (most->key == asker[level]) {
                        ++most;
                    }
                    if (most != node->order.end() && most->count >= held) {
                        turn.own = false;
                        turn.path.push_back(most->key);
                        node = node->children.at(most->key).get();
                        continue;
                    }
                }
                if (own == nullptr) {
                    return std::nullopt;
                }
                turn.path.push_back(asker[level]);
                node = own;
                continue;
            }
            turn.own = false;
        }
        turn.path.push_back(most->key);
        node = node->children.at(most->key).get();
    }
    return turn;
}

template class FairShare<std::string>;
template class FairShare<std::uintptr_t>;

}  // namespace velmarin::app
