/*
 * Keeps token buckets in two bounded maps keyed by address and /64, `faults_` for those that
 * flooded and `rates_` for those that connected, beside one bucket for the listener. spent() only
 * asks and connected() takes, so a caller that goes by spent() must report the opening afterwards;
 * open_waiting() does both. An expired fault is dropped when it is looked up or when room is
 * needed.
 */
#include "server/front_door/flooded_clients.hpp"

#include <algorithm>

namespace velmarin::server {

FloodedClients::FloodedClients(Limits limits)
    : limits_(limits), listener_(limits.listener_burst, limits.listener_per_second, Clock::now()) {}

void FloodedClients::flooded(const SocketAddress& peer, Clock::time_point now) {
    remember(peer.address_key(), limits_.burst, limits_.per_second, now);
    if (const auto net64 = peer.net64_key(); !net64.empty()) {
        remember(net64, limits_.net64_burst, limits_.net64_per_second, now);
    }
}

void FloodedClients::remember(const std::string& key, int burst, int per_second,
                              Clock::time_point now) {
    if (const auto found = faults_.find(key); found != faults_.end()) {
        // Only the end moves: the bucket keeps what it has spent, so flooding again earns no new
        // burst.
        found->second.until = now + limits_.memory;
        return;
    }
    if (faults_.size() >= limits_.most) {
        forget_old(now);
    }
    faults_.emplace(
        key, Fault{.connects = TokenBucket(burst, per_second, now), .until = now + limits_.memory});
}

TokenBucket* FloodedClients::flooded_rate(const std::string& key, Clock::time_point now) {
    const auto found = faults_.find(key);
    if (found == faults_.end()) {
        return nullptr;
    }
    if (found->second.until <= now) {
        faults_.erase(found);
        return nullptr;
    }
    return &found->second.connects;
}

TokenBucket& FloodedClients::any_rate(const std::string& key, int burst, int per_second,
                                      Clock::time_point now) {
    if (const auto found = rates_.find(key); found != rates_.end()) {
        return found->second;
    }
    if (rates_.size() >= limits_.most_rates) {
        forget_whole(now);
        if (rates_.size() >= limits_.most_rates) {
            // No bucket was whole, so an arbitrary one goes, and its key starts again with a new
            // burst.
            rates_.erase(rates_.begin());
        }
    }
    return rates_.emplace(key, TokenBucket(burst, per_second, now)).first->second;
}

FloodedClients::Spent FloodedClients::spent(const SocketAddress& peer, bool standing,
                                            Clock::time_point now) {
    const auto address = peer.address_key();
    const auto net64 = peer.net64_key();
    // After a fault both buckets must allow: with the default burst of 8, a ninth opening at the
    // same instant is refused though the ordinary 128 are not spent. A key without a bucket may
    // open, and none is made here, so asking does not fill the map.
    const auto allows = [&](const std::string& key) {
        if (const auto* flooded = flooded_rate(key, now); flooded && !flooded->has(now)) {
            return false;
        }
        const auto found = rates_.find(key);
        return found == rates_.end() || found->second.has(now);
    };
    // A standing address's own rate without a fault is all it spends.
    if (standing) {
        const auto found = rates_.find(address);
        return found == rates_.end() || found->second.has(now) ? Spent::None : Spent::Address;
    }
    if (!allows(address)) {
        return Spent::Address;
    }
    if (!net64.empty() && !allows(net64)) {
        return Spent::Net64;
    }
    return listener_.has(now) ? Spent::None : Spent::Listener;
}

FloodedClients::Spent FloodedClients::open_waiting(const SocketAddress& peer, bool standing,
                                                   bool by_line, Clock::time_point now) {
    if (!by_line) {
        const auto spent = this->spent(peer, standing, now);
        if (spent == Spent::None) {
            connected(peer, standing, now);
        }
        return spent;
    }
    if (!listener_.has(now)) {
        return Spent::Listener;
    }
    connected(peer, standing, now);
    // connected() leaves the listener's bucket alone for a standing address, but the line is
    // served at that rate, so the opening is taken here. For others connected() has already taken
    // it.
    if (standing) {
        listener_.take(now);
    }
    return Spent::None;
}

void FloodedClients::connected(const SocketAddress& peer, bool standing, Clock::time_point now) {
    const auto take = [&](const std::string& key, int burst, int per_second) {
        if (auto* flooded = flooded_rate(key, now)) {
            flooded->take(now);
        }
        // The ordinary bucket pays during a fault as well, so it already counts these openings
        // when the fault is forgotten.
        any_rate(key, burst, per_second, now).take(now);
    };
    take(peer.address_key(), limits_.any_burst, limits_.any_per_second);
    if (standing) {
        return;
    }
    if (const auto net64 = peer.net64_key(); !net64.empty()) {
        take(net64, limits_.any_net64_burst, limits_.any_net64_per_second);
    }
    listener_.take(now);
}

void FloodedClients::forget_whole(Clock::time_point now) {
    // spent() treats a missing bucket as one with openings left, so dropping a whole one refuses
    // nobody.
    std::erase_if(rates_, [now](const auto& entry) { return entry.second.whole(now); });
}

void FloodedClients::forget_old(Clock::time_point now) {
    std::erase_if(faults_, [now](const auto& entry) { return entry.second.until <= now; });
    // Where no fault has expired, the one ending soonest goes, which leaves remember() room for
    // its new entry.
    while (faults_.size() >= limits_.most) {
        faults_.erase(std::ranges::min_element(
            faults_, {}, [](const auto& entry) { return entry.second.until; }));
    }
}

}  // namespace velmarin::server
