/*
 * Keeps two views of the same holdings: a hash map with each party's counts, and a set sorted by
 * who gives way first. Every change passes through update, which keeps the two in agreement, so
 * the answer to most is simply the set's first entry.
 */
#include "server/front_door/party_tally.hpp"

#include <tuple>

namespace velmarin::server {

int PartyTally::Held::readiest() const {
    for (int rank = 0; rank < kRanks; ++rank) {
        if (ranked[rank] > 0) {
            return rank;
        }
    }
    return kRanks;
}

// The counts are compared with sides swapped: for 5 against 3 it tests 3 < 5, so the larger count
// sorts first.
bool PartyTally::Order::operator<(const Order& other) const {
    // The most first; then the least lately changed, so that a party that just came (a
    // workstation's new channel among a flood's connections) is the last to give way; then the
    // readiest to give way.
    return std::tie(other.count, changed, readiest, party) <
           std::tie(count, other.changed, other.readiest, other.party);
}

PartyTally::Order PartyTally::order_of(const std::string& party, const Held& held) {
    return {
        .count = held.count, .readiest = held.readiest(), .changed = held.changed, .party = party};
}

template <typename Change>
void PartyTally::update(const std::string& party, Change change) {
    // Creates an empty entry for a new party, which has no place in the order yet.
    auto& held = held_[party];
    if (held.count > 0) {
        // Must precede the change: the set finds the entry by its old values.
        order_.erase(order_of(party, held));
    }
    change(held);
    if (held.count == 0) {
        held_.erase(party);
        return;
    }
    order_.insert(order_of(party, held));
}

void PartyTally::add(const std::string& party, int rank) {
    update(party, [&](Held& held) {
        ++held.count;
        ++held.ranked[rank];
        held.changed = ++changes_;
    });
}

void PartyTally::remove(const std::string& party, int rank) {
    // Without this, update would create the party and leave it at a count of -1.
    if (!held_.contains(party)) {
        return;
    }
    update(party, [&](Held& held) {
        --held.count;
        --held.ranked[rank];
        held.changed = ++changes_;
    });
}

void PartyTally::rerank(const std::string& party, int from, int to) {
    if (from == to || !held_.contains(party)) {
        return;
    }
    // `changed` is left alone, so a new rank does not count as a recent change.
    update(party, [&](Held& held) {
        --held.ranked[from];
        ++held.ranked[to];
    });
}

int PartyTally::of(const std::string& party) const {
    const auto found = held_.find(party);
    return found == held_.end() ? 0 : found->second.count;
}

std::optional<PartyTally::Most> PartyTally::most() const {
    if (order_.empty()) {
        return std::nullopt;
    }
    return Most{.party = order_.begin()->party, .count = order_.begin()->count};
}

}  // namespace velmarin::server
