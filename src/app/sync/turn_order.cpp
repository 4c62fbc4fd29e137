#include "app/sync/turn_order.hpp"

#include <algorithm>
#include <functional>

namespace velmarin::app {

TurnOrder::TurnOrder(std::size_t levels, std::size_t remembered)
    : levels_(std::max<std::size_t>(levels, 1)), remembered_(remembered) {
    for (std::size_t length = 1; length <= levels_; ++length) {
        prefixes_.emplace_back(length);
    }
}

TurnOrder::~TurnOrder() = default;

std::size_t TurnOrder::PrefixHash::operator()(const std::vector<std::string>& prefix) const {
    std::size_t hash = prefix.size();
    for (const auto& key : prefix) {
        hash = hash * 1'000'003 ^ std::hash<std::string>{}(key);
    }
    return hash;
}

void TurnOrder::remember(std::vector<std::string> prefix, std::uint64_t served) {
    if (served == 0 || remembered_ == 0) {
        return;
    }
    by_time_.emplace(served, prefix);
    served_.emplace(std::move(prefix), served);
    if (served_.size() > remembered_) {
        // The least lately served is forgotten: it counts as never served, still before all.
        const auto oldest = by_time_.begin();
        served_.erase(oldest->second);
        by_time_.erase(oldest);
    }
}

std::uint64_t TurnOrder::recall(const std::vector<std::string>& prefix) {
    const auto found = served_.find(prefix);
    if (found == served_.end()) {
        return 0;
    }
    const auto served = found->second;
    by_time_.erase({served, prefix});
    served_.erase(found);
    return served;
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
        chain.push_back(chain.back()->children.at(key).get());
    }
    return chain;
}

void TurnOrder::leave(std::uint64_t item) {
    const auto found = items_.find(item);
    if (found == items_.end()) {
        return;
    }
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
        parent.turns.erase({.served = node.served, .order = node.order, .key = key});
        remember({path.begin(), path.begin() + std::ptrdiff_t(level)}, node.served);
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
        auto place = chain[level - 1]->turns.extract(
            {.served = node.served, .order = node.order, .key = path[level - 1]});
        node.served = now;
        place.value().served = now;
        chain[level - 1]->turns.insert(std::move(place));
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
        auto& prefix = prefixes_[level];
        for (std::size_t at = 0; at <= level; ++at) {
            prefix[at].assign(path[at]);
        }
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
            node = nullptr;
        }
        if (remembered_ == 0) {
            continue;
        }
        // Not waiting: what is remembered of it moves to now, in the same allocations.
        if (const auto known = served_.find(prefix); known != served_.end()) {
            // Looked up with the prefix moved in and back out, not copied.
            std::pair<std::uint64_t, std::vector<std::string>> probe{known->second,
                                                                     std::move(prefix)};
            auto at = by_time_.extract(probe);
            prefix = std::move(probe.second);
            at.value().first = now;
            // Served now, the latest of all: at the end.
            by_time_.insert(by_time_.end(), std::move(at));
            known->second = now;
        } else {
            remember(prefix, now);
        }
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
    if (remembered_ != 0) {
        (void)recall(std::vector<std::string>(path.begin(), path.end()));
    }
}

}  // namespace velmarin::app
