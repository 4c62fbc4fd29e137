/*
 * Keeps each party's few latest places, each with an expiry, in step with an index from address to
 * the parties holding a place there. Calls add or renew places, a fault takes one away and bars
 * new ones for the memory time, and a withdrawal takes them all. No timer sweeps what has lapsed:
 * the queries compare expiries with `now`, and the size bounds push old entries out. Nothing here
 * locks, so calls from several threads need a lock outside.
 */
#include "server/front_door/party_standing.hpp"

#include <algorithm>

namespace velmarin::server {

void PartyStanding::in_call(const std::string& subject, const std::string& address,
                            Clock::time_point now) {
    // A party closed for a fault earns nothing anywhere until that is forgotten.
    if (!stands(subject, now)) {
        return;
    }
    auto party = parties_.find(subject);
    if (party == parties_.end()) {
        if (parties_.size() >= limits_.most) {
            // Room is made before the newcomer goes in, so the party dropped is the one told of
            // longest ago.
            forget(std::ranges::min_element(parties_, {},
                                            [](const auto& entry) { return entry.second.last; }));
        }
        party = parties_.emplace(subject, Places{}).first;
    }
    auto& latest = party->second.latest;
    party->second.last = now;
    const auto until = now + limits_.memory;
    if (const auto found = std::ranges::find(latest, address, &Place::address);
        found != latest.end()) {
        found->until = until;
        // Renewing A in [A, B, C] gives [B, C, A], so the front stays the place to drop next.
        std::rotate(found, found + 1, latest.end());
        return;
    }
    if (latest.size() >= limits_.places) {
        // Before the erase, since the address passed is the front place's own string.
        unindex(subject, latest.front().address);
        latest.erase(latest.begin());
    }
    latest.push_back({.address = address, .until = until});
    at_[address].push_back(subject);
}

void PartyStanding::fault(const std::string& subject, const std::string& address,
                          Clock::time_point now) {
    if (subject.empty()) {
        return;
    }
    if (const auto party = parties_.find(subject); party != parties_.end()) {
        auto& latest = party->second.latest;
        if (const auto place = std::ranges::find(latest, address, &Place::address);
            place != latest.end()) {
            // Its places elsewhere stay until they lapse; in_call renews none while the fault is
            // remembered.
            latest.erase(place);
            unindex(subject, address);
        }
    }
    // A subject already in the map only gets a later expiry and needs no room. Otherwise lapsed
    // faults go first, then those nearest to lapsing.
    if (faulted_.size() >= limits_.most && !faulted_.contains(subject)) {
        std::erase_if(faulted_, [now](const auto& entry) { return entry.second <= now; });
        while (faulted_.size() >= limits_.most) {
            faulted_.erase(std::ranges::min_element(
                faulted_, {}, [](const auto& entry) { return entry.second; }));
        }
    }
    faulted_[subject] = now + limits_.memory;
}

void PartyStanding::withdrawn(const std::string& subject) {
    if (const auto party = parties_.find(subject); party != parties_.end()) {
        forget(party);
    }
}

bool PartyStanding::stands(const std::string& subject, Clock::time_point now) const {
    const auto found = faulted_.find(subject);
    return found == faulted_.end() || found->second <= now;
}

bool PartyStanding::stands_at(const std::string& address, Clock::time_point now) const {
    const auto holders = at_.find(address);
    if (holders == at_.end()) {
        return false;
    }
    return std::ranges::any_of(holders->second, [&](const std::string& subject) {
        // Throws if the index names a party no longer kept, so every removal must go through
        // unindex as well.
        const auto& latest = parties_.at(subject).latest;
        const auto place = std::ranges::find(latest, address, &Place::address);
        return place != latest.end() && place->until > now;
    });
}

void PartyStanding::unindex(const std::string& subject, const std::string& address) {
    const auto holders = at_.find(address);
    if (holders == at_.end()) {
        return;
    }
    std::erase(holders->second, subject);
    if (holders->second.empty()) {
        at_.erase(holders);
    }
}

void PartyStanding::forget(std::unordered_map<std::string, Places>::iterator party) {
    for (const auto& place : party->second.latest) {
        unindex(party->first, place.address);
    }
    parties_.erase(party);
}

}  // namespace velmarin::server
