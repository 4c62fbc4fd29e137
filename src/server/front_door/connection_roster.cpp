/*
 * Keeps count of a listener's connections and names those to be closed, closing nothing itself.
 * admit() counts one in, the stage and token calls change its entry, and leave() or expired()
 * count it out. The tallies and ordered sets of those that may give way are derived from the
 * entries, so a change must go through update() to keep them in step. The deadline queues may hold
 * ids that have left or moved on, which are checked on reaching the front. Nothing here locks, so
 * calls must not overlap.
 */
#include "server/front_door/connection_roster.hpp"

#include <algorithm>
#include <utility>

namespace velmarin::server {

ConnectionRoster::ConnectionRoster(int in_all, Times times) : in_all_(in_all), times_(times) {}

std::array<std::string, 2> ConnectionRoster::path_of(const Holder& holder) {
    return {holder.network, holder.address};
}

std::optional<ConnectionRoster::Tier> ConnectionRoster::tier_of(const Entry& entry) {
    if (!entry.ripe) {
        return std::nullopt;
    }
    if (!entry.workstation) {
        return kStranger;
    }
    // A workstation's connection goes between calls only.
    if (entry.stage == Stage::InUse) {
        return std::nullopt;
    }
    return kWorkstation;
}

ConnectionRoster::Order ConnectionRoster::order_of(std::uint64_t id, const Entry& entry) {
    // The server waits on the client of every connection but one with a call under way; of each
    // kind, the one it has waited on (or served) longest goes first.
    return {entry.stage == Stage::InUse, entry.since, id};
}

void ConnectionRoster::offer(std::uint64_t id, const Entry& entry, bool in) {
    const auto tier = tier_of(entry);
    if (!tier) {
        return;
    }
    offered_[*tier].add(path_of(entry.holder), in ? 1 : -1);
    auto& at = by_address_[*tier];
    if (in) {
        at[entry.holder.address].insert(order_of(id, entry));
        return;
    }
    const auto held = at.find(entry.holder.address);
    // The key is computed afresh, so the entry must still have the stage and time it was offered
    // with; otherwise the old key would stay behind.
    held->second.erase(order_of(id, entry));
    // No empty set is kept, so giving_way() can take the first element without a check.
    if (held->second.empty()) {
        at.erase(held);
    }
}

template <typename Change>
void ConnectionRoster::update(std::uint64_t id, Change&& change) {
    const auto found = entries_.find(id);
    if (found == entries_.end()) {
        return;
    }
    // Taken out under its old values and put back under the new. A ripe workstation connection
    // that opens a stream leaves its tier here and is not put back until its streams close.
    offer(id, found->second, false);
    change(found->second);
    offer(id, found->second, true);
}

void ConnectionRoster::ripen(Clock::time_point now) {
    while (!ripening_.empty() && ripening_.front().at <= now) {
        // An id that has left in the meantime is ignored by update().
        update(ripening_.front().id, [](Entry& entry) { entry.ripe = true; });
        ripening_.pop_front();
    }
}

std::size_t ConnectionRoster::places(Clock::time_point now) {
    ripen(now);
    // With in_all_ at 3 and three connections held, one a ripe stranger's and one a ripe idle
    // workstation's, the answer is 0 + 1 + 1 = 2.
    const auto free = std::size_t(std::max(0, in_all_ - int(entries_.size())));
    return free + std::size_t(offered_[kStranger].of({})) +
           std::size_t(offered_[kWorkstation].of({}));
}

std::optional<std::uint64_t> ConnectionRoster::giving_way(const Holder& newcomer) const {
    // Workstations' connections are looked at only when no stranger's may give way.
    for (const auto tier : {kStranger, kWorkstation}) {
        // The heaviest network, then address; of those holding as much, the newcomer's own.
        const auto turn = offered_[tier].giving_way(path_of(newcomer), 0, /*margin=*/1);
        if (!turn) {
            continue;
        }
        const auto& held = by_address_[tier].at(turn->path[1]);
        return std::get<std::uint64_t>(*held.begin());
    }
    return std::nullopt;
}

ConnectionRoster::Admission ConnectionRoster::admit(std::uint64_t id, Holder holder,
                                                    Clock::time_point now) {
    Admission admission;
    if (int(entries_.size()) >= in_all_) {
        admission.full = true;
        // Done before the choice, so that connections whose time has just run out can be chosen.
        ripen(now);
        admission.displaced = giving_way(holder);
        if (!admission.displaced) {
            return admission;
        }
        // Counted out before the newcomer goes in, so the number held does not pass in_all_.
        leave(*admission.displaced);
    }
    admission.admitted = true;
    // `id` must not be in use: emplace would keep the old entry, and its holder would be counted a
    // second time. The new entry is not ripe yet, so it needs no offer().
    const auto& entry =
        entries_.emplace(id, Entry{.holder = std::move(holder), .since = now}).first->second;
    count_stranger(entry, true);
    // Each queue adds a fixed span to `now`, so it stays sorted as long as callers' times do not
    // go backwards.
    handshakes_.push_back({.id = id, .at = now + times_.handshake});
    unused_.push_back({.id = id, .at = now + times_.unused});
    ripening_.push_back({.id = id, .at = now + times_.progress});
    return admission;
}

void ConnectionRoster::count_stranger(const Entry& entry, bool in) {
    // A workstation's connection weighs nothing among strangers', nor does one that was a
    // workstation's: a token that ended on it does not make a workstation signing in again its
    // /64's neighbour.
    if (entry.workstation || entry.carried || entry.holder.standing) {
        return;
    }
    const auto& address = entry.holder.address;
    for (auto* held : {&strangers_held_, &network_strangers_held_}) {
        const auto& key = held == &strangers_held_ ? address : entry.holder.network;
        // The lookup creates a missing count at 0, and a count that returns to 0 is erased, so the
        // maps hold only addresses and networks with strangers.
        if (auto& count = (*held)[key]; (count += in ? 1 : -1) == 0) {
            held->erase(key);
        }
    }
    // Told after both counts are updated, but in the middle of the caller's work on the entry: the
    // callback must not admit or remove connections.
    if (strangers_weight_changed_) {
        strangers_weight_changed_(address);
    }
}

int ConnectionRoster::strangers_weight(const std::string& address) const {
    const auto held = strangers_held_.find(address);
    return held == strangers_held_.end() ? 0 : held->second;
}

int ConnectionRoster::network_strangers_weight(const std::string& network) const {
    const auto held = network_strangers_held_.find(network);
    return held == network_strangers_held_.end() ? 0 : held->second;
}

void ConnectionRoster::handshake_done(std::uint64_t id, Clock::time_point now) {
    // A late report must not take a connection that is already in use back to unused.
    if (still(id, Stage::Handshake)) {
        update(id, [now](Entry& entry) {
            entry.stage = Stage::Unused;
            entry.since = now;
        });
    }
}

void ConnectionRoster::streams_opened(std::uint64_t id, Clock::time_point now) {
    // Further streams leave `since` alone, so it marks the start of the whole busy spell.
    if (!still(id, Stage::InUse)) {
        update(id, [now](Entry& entry) {
            entry.stage = Stage::InUse;
            entry.since = now;
        });
    }
}

void ConnectionRoster::streams_closed(std::uint64_t id, Clock::time_point now) {
    if (still(id, Stage::InUse)) {
        update(id, [now](Entry& entry) {
            entry.stage = Stage::Idle;
            entry.since = now;
        });
    }
}

void ConnectionRoster::carries_token(std::uint64_t id, bool carries) {
    const auto found = entries_.find(id);
    if (found == entries_.end() || found->second.workstation == carries) {
        return;
    }
    // Counted out under the old flags and in under the new. A stranger's connection that gains a
    // token and loses it weighs 1, then 0, then still 0, because `carried` stays set.
    count_stranger(found->second, false);
    update(id, [carries](Entry& entry) {
        entry.workstation = carries;
        entry.carried = entry.carried || carries;
    });
    count_stranger(found->second, true);
}

void ConnectionRoster::leave(std::uint64_t id) {
    const auto found = entries_.find(id);
    if (found == entries_.end()) {
        return;
    }
    // Both tallies read the entry, so it is erased last. Its deadlines stay queued and are dropped
    // when they come first.
    offer(id, found->second, false);
    count_stranger(found->second, false);
    entries_.erase(found);
}

bool ConnectionRoster::still(std::uint64_t id, Stage stage) const {
    const auto found = entries_.find(id);
    return found != entries_.end() && found->second.stage == stage;
}

std::vector<std::uint64_t> ConnectionRoster::expired(Clock::time_point now) {
    std::vector<std::uint64_t> ended;
    ripen(now);
    // Those that have moved on are dropped before their time too, so no queue holds more than
    // the connections of the last few seconds beside those still waiting in it.
    while (!handshakes_.empty()) {
        const auto [id, at] = handshakes_.front();
        const bool handshaking = still(id, Stage::Handshake);
        // A deadline equal to `now` is over. The queue is sorted, so the first one still pending
        // ends the search.
        if (handshaking && at > now) {
            break;
        }
        handshakes_.pop_front();
        if (handshaking) {
            ended.push_back(id);
            leave(id);
        }
    }
    while (!unused_.empty()) {
        const auto [id, at] = unused_.front();
        // A connection still in its handshake counts as unused too. One ended by the loop above
        // has left already, so it is not reported twice.
        const bool unused = still(id, Stage::Handshake) || still(id, Stage::Unused);
        if (unused && at > now) {
            break;
        }
        unused_.pop_front();
        if (unused) {
            ended.push_back(id);
            leave(id);
        }
    }
    return ended;
}

}  // namespace velmarin::server
