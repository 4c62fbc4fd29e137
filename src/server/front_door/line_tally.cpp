#include "server/front_door/line_tally.hpp"

#include <algorithm>
#include <functional>
#include <tuple>
#include <utility>

namespace velmarin::server {

bool LineTally::Place::operator<(const Place& other) const {
    if (std::tie(served, order) != std::tie(other.served, other.order)) {
        return std::tie(served, order) < std::tie(other.served, other.order);
    }
    return std::less<const void*>{}(party, other.party);
}

bool LineTally::Weight::operator<(const Weight& other) const {
    // The most first; then the most lately changed, each change being the only one of its time.
    if (std::tie(other.count, changed) != std::tie(count, other.changed)) {
        return std::tie(other.count, changed) < std::tie(count, other.changed);
    }
    return std::less<const void*>{}(party, other.party);
}

LineTally::LineTally(Clock::duration turn) : by_arrival_(turn) {}

LineTally::~LineTally() = default;

void LineTally::add_count(Address& address, int count, bool besides) {
    if (count == 0) {
        return;
    }
    auto& network = *address.network;
    // Each party's place in its parent's order is taken out while its holding changes, and put
    // back in the same allocation.
    auto address_place = network.heaviest.extract(weight_of(address));
    auto network_place = heaviest_.extract(weight_of(network));
    const auto when = ~++changes_;
    address.count += count;
    address.besides += besides ? count : 0;
    address.changed = when;
    network.count += count;
    network.changed = when;
    if (address.count > 0) {
        if (address_place) {
            address_place.value() = weight_of(address);
            network.heaviest.insert(std::move(address_place));
        } else {
            network.heaviest.insert(weight_of(address));
        }
    }
    if (network.count > 0) {
        if (network_place) {
            network_place.value() = weight_of(network);
            heaviest_.insert(std::move(network_place));
        } else {
            heaviest_.insert(weight_of(network));
        }
    }
}

void LineTally::add(Waiting waiting, int besides, bool network_behind, bool address_behind) {
    auto& network = networks_[waiting.network];
    if (!network) {
        network = std::make_unique<Network>();
        network->key = waiting.network;
    }
    auto& address = addresses_[waiting.address];
    const bool address_comes = !address;
    if (address_comes) {
        address = std::make_unique<Address>();
        address->key = waiting.address;
        address->network = network.get();
    }
    const std::size_t kind = waiting.standing ? 1 : 0;
    const auto id = waiting.id;
    if (address->turn[kind].waiting == 0) {
        // The address comes to wait among its kind, and its /64 and the kind with it where none
        // of them waited.
        auto& of_network = network->turn[kind];
        if (of_network.waiting == 0) {
            auto& of_kind = kinds_[kind];
            if (of_kind.waiting == 0) {
                of_kind = Turn{.served = 0, .order = id};
                kind_spent_[kind] = false;
            }
            ++of_kind.waiting;
            of_network = Turn{.served = 0, .order = id};
            of_kind.turns.insert(place_of(of_network, network.get()));
        }
        ++of_network.waiting;
        address->turn[kind] = Turn{.served = 0, .order = id};
        of_network.turns.insert(place_of(address->turn[kind], address.get()));
    }
    ++address->turn[kind].waiting;
    where_.emplace(id, Seat{.address = address.get(), .kind = kind});
    by_arrival_.add(id, waiting.since);
    address->waiting[kind].emplace(id, std::move(waiting));
    add_count(*address, 1, false);
    if (address_comes) {
        add_count(*address, besides, true);
    }
    if (network_behind) {
        served(*network, kind, ++turns_);
    }
    if (address_behind) {
        served(*address, kind, ++turns_);
    }
}

LineTally::Waiting* LineTally::find(std::uint64_t id) {
    const auto found = where_.find(id);
    return found == where_.end()
               ? nullptr
               : &found->second.address->waiting[found->second.kind].at(id);
}

std::optional<LineTally::Waiting> LineTally::take(std::uint64_t id) {
    const auto found = where_.find(id);
    if (found == where_.end()) {
        return std::nullopt;
    }
    auto& address = *found->second.address;
    auto& network = *address.network;
    const auto kind = found->second.kind;
    where_.erase(found);
    by_arrival_.remove(id);
    auto taken = std::move(address.waiting[kind].extract(id).mapped());
    const bool last = address.count - address.besides == 1;
    // Its address's weight besides goes before its last holding here.
    if (last) {
        add_count(address, -address.besides, true);
    }
    add_count(address, -1, false);
    if (--address.turn[kind].waiting == 0) {
        // Parties left holding nothing of the kind stop waiting among it, from the bottom up,
        // and are forgotten; one left with nothing to serve but parties set aside is set aside
        // with them.
        auto& of_network = network.turn[kind];
        of_network.turns.erase(place_of(address.turn[kind], &address));
        address.turn[kind] = Turn{};
        if (--of_network.waiting > 0 && of_network.turns.empty()) {
            set_aside(network, kind);
        } else if (of_network.waiting == 0) {
            auto& of_kind = kinds_[kind];
            of_kind.turns.erase(place_of(of_network, &network));
            of_network = Turn{};
            if (--of_kind.waiting == 0) {
                of_kind = Turn{};
                kind_spent_[kind] = false;
            }
        }
    }
    if (last) {
        // By position: the key named is the party's own, gone with it.
        addresses_.erase(addresses_.find(address.key));
        if (network.count == 0) {
            networks_.erase(networks_.find(network.key));
        }
    }
    return taken;
}

std::optional<std::size_t> LineTally::next_kind() const {
    std::optional<std::size_t> first;
    for (std::size_t kind = 0; kind < kKinds; ++kind) {
        const auto& turn = kinds_[kind];
        if (turn.waiting == 0 || kind_spent_[kind] || turn.turns.empty()) {
            continue;
        }
        if (!first || place_of(turn, &turn) < place_of(kinds_[*first], &kinds_[*first])) {
            first = kind;
        }
    }
    return first;
}

std::optional<std::uint64_t> LineTally::next() const {
    const auto kind = next_kind();
    if (!kind) {
        return std::nullopt;
    }
    const auto* network = static_cast<const Network*>(kinds_[*kind].turns.begin()->party);
    const auto& of_network = network->turn[*kind];
    if (of_network.turns.empty()) {
        return std::nullopt;
    }
    const auto* address = static_cast<const Address*>(of_network.turns.begin()->party);
    return address->waiting[*kind].begin()->first;
}

void LineTally::served(std::size_t kind, std::uint64_t now) { kinds_[kind].served = now; }

void LineTally::served(Network& network, std::size_t kind, std::uint64_t now) {
    auto& of_network = network.turn[kind];
    auto& turns = kinds_[kind].turns;
    auto place = turns.extract(place_of(of_network, &network));
    of_network.served = now;
    // A party set aside is placed again as served now when it is restored.
    if (place) {
        place.value().served = now;
        turns.insert(std::move(place));
    }
}

void LineTally::served(Address& address, std::size_t kind, std::uint64_t now) {
    auto& turns = address.network->turn[kind].turns;
    auto place = turns.extract(place_of(address.turn[kind], &address));
    address.turn[kind].served = now;
    if (place) {
        place.value().served = now;
        turns.insert(std::move(place));
    }
}

LineTally::Waiting LineTally::serve(std::uint64_t id) {
    const auto [address, kind] = where_.at(id);
    const auto now = ++turns_;
    served(kind, now);
    served(*address->network, kind, now);
    served(*address, kind, now);
    return *take(id);
}

void LineTally::set_aside(const Waiting& waiting, Level level) {
    const auto found = where_.find(waiting.id);
    if (found == where_.end()) {
        return;
    }
    auto& address = *found->second.address;
    auto& network = *address.network;
    const auto kind = found->second.kind;
    auto& of_network = network.turn[kind];
    if (level == Level::Address) {
        if (of_network.turns.erase(place_of(address.turn[kind], &address)) == 0) {
            return;
        }
        aside_.push_back({.level = Level::Address, .kind = kind, .key = address.key});
        if (!of_network.turns.empty()) {
            return;
        }
        // Nothing else of its /64 to serve: the /64 is set aside with it.
        level = Level::Network;
    }
    if (level == Level::Network) {
        set_aside(network, kind);
        return;
    }
    kind_spent_[kind] = true;
}

void LineTally::set_aside(Network& network, std::size_t kind) {
    auto& of_kind = kinds_[kind];
    if (of_kind.turns.erase(place_of(network.turn[kind], &network)) == 0) {
        return;
    }
    aside_.push_back({.level = Level::Network, .kind = kind, .key = network.key});
    // A kind with nothing else to serve is passed over (next_kind) until a party comes back.
}

void LineTally::restore(bool kinds) {
    if (kinds) {
        kind_spent_.fill(false);
    }
    for (const auto& aside : aside_) {
        switch (aside.level) {
            case Level::Kind:
                break;
            case Level::Network:
                if (const auto found = networks_.find(aside.key); found != networks_.end()) {
                    const auto& of_network = found->second->turn[aside.kind];
                    if (of_network.waiting > 0) {
                        kinds_[aside.kind].turns.insert(
                            place_of(of_network, found->second.get()));
                    }
                }
                break;
            case Level::Address:
                if (const auto found = addresses_.find(aside.key);
                    found != addresses_.end() && found->second->turn[aside.kind].waiting > 0) {
                    auto& address = *found->second;
                    address.network->turn[aside.kind].turns.insert(
                        place_of(address.turn[aside.kind], &address));
                }
                break;
        }
    }
    aside_.clear();
}

std::uint64_t LineTally::giving_way_at(const Address& address, std::uint64_t newcomer) {
    // In the order they came, of either kind: the first stranger from the back is the newest.
    std::uint64_t stranger = 0;
    std::uint64_t newest = 0;
    for (const auto& of_kind : address.waiting) {
        for (auto at = of_kind.rbegin(); at != of_kind.rend(); ++at) {
            if (at->second.stranger) {
                stranger = std::max(stranger, at->first);
                break;
            }
        }
        newest = of_kind.empty() ? newest : std::max(newest, of_kind.rbegin()->first);
    }
    if (stranger != 0) {
        return stranger;
    }
    return newcomer != 0 ? newcomer : newest;
}

std::uint64_t LineTally::giving_way(const Waiting& newcomer) const {
    if (heaviest_.empty()) {
        return newcomer.id;
    }
    const auto own_network = networks_.find(newcomer.network);
    const Network* own = own_network == networks_.end() ? nullptr : own_network->second.get();
    const auto own_address = addresses_.find(newcomer.address);
    const Address* own_at =
        own_address == addresses_.end() ? nullptr : own_address->second.get();
    // The /64 holding the most gives way, unless the newcomer's own holds as much: then its own,
    // but where the newcomer's address holds nothing there, another /64 holding as much first,
    // so that two neighbours, each cut off a moment after it came, do not take the same place
    // from each other for ever.
    const Network* network = nullptr;
    auto most = heaviest_.begin();
    const int held = own == nullptr ? 0 : own->count;
    if (held > 0 && most->count <= held) {
        network = own;
        if (own_at == nullptr) {
            if (most->party == own) {
                ++most;
            }
            if (most != heaviest_.end() && most->count >= held) {
                network = static_cast<const Network*>(most->party);
            }
        }
    } else {
        network = static_cast<const Network*>(most->party);
    }
    // Within it, the address holding the most, unless the newcomer's own holds as much.
    const auto* address = static_cast<const Address*>(network->heaviest.begin()->party);
    if (network == own && own_at != nullptr && address->count <= own_at->count) {
        address = own_at;
    }
    return giving_way_at(*address, address == own_at ? newcomer.id : 0);
}

void LineTally::reweigh(const std::string& address, int besides) {
    if (const auto found = addresses_.find(address); found != addresses_.end()) {
        add_count(*found->second, besides - found->second->besides, true);
    }
}

std::vector<int> LineTally::descriptors() const {
    std::vector<int> fds;
    fds.reserve(where_.size());
    for (const auto& [key, address] : addresses_) {
        for (const auto& of_kind : address->waiting) {
            for (const auto& [id, waiting] : of_kind) {
                fds.push_back(waiting.fd);
            }
        }
    }
    return fds;
}

}  // namespace velmarin::server
