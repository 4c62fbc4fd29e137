#include "server/front_door/connection_roster.hpp"

#include <algorithm>
#include <utility>

namespace velmarin::server {

ConnectionRoster::ConnectionRoster(ConnectionLimits limits, Times times)
    : limits_(limits), times_(times) {}

ConnectionRoster::Admission ConnectionRoster::admit(std::uint64_t id, Holder holder,
                                                    Clock::time_point now) {
    Admission admission;
    const std::array network{holder.network};
    const int held = shares_[kStranger].of(network) + shares_[kWorkstation].of(network) +
                     shares_[kYoung].of(network);
    if (held >= limits_.per_network) {
        admission.bound = Bound::PerNetwork;
    } else if (int(entries_.size()) >= limits_.in_all) {
        admission.bound = Bound::InAll;
    }
    if (admission.bound != Bound::None) {
        // Workstations' connections give way only where the bound holds nobody else's, young
        // ones only where it holds no stranger's settled one.
        const auto within = [&](Kind kind) {
            return shares_[kind].of(admission.bound == Bound::InAll ? std::span<const std::string>()
                                                                    : network) > 0;
        };
        const auto kind = within(kStranger) ? kStranger : within(kYoung) ? kYoung : kWorkstation;
        forget_gave_way(now);
        admission.displaced = giving_way(kind, admission.bound, holder, now);
        if (!admission.displaced) {
            return admission;
        }
        if (kind != kWorkstation) {
            gave_way(entries_.at(*admission.displaced).holder.address, now);
        }
        leave(*admission.displaced);
    }
    admission.admitted = true;
    by_address_[holder.address].push_back(id);
    const bool young = times_.young > std::chrono::milliseconds::zero() && young_place(holder, now);
    const auto& entry = entries_
                            .emplace(id, Entry{.holder = std::move(holder),
                                               .kind = young ? kYoung : kStranger,
                                               .accepted = now,
                                               .idle_since = now})
                            .first->second;
    count(entry, true);
    handshakes_.push_back({.id = id, .at = now + times_.handshake});
    unused_.push_back({.id = id, .at = now + times_.unused});
    if (young) {
        young_.push_back({.id = id, .at = now + times_.young});
    }
    return admission;
}

bool ConnectionRoster::young_place(const Holder& holder, Clock::time_point now) {
    if (shares_[kYoung].of(path_of(holder)) >= limits_.young_per_address) {
        // The address's young places are full: the one held longest by a connection holding a
        // stream without a token is given up (that one is settled from now). A young place is
        // for a channel that has not had the time to call with its token; one that calls without
        // it has spent its youth, and a stranger reconnecting at a workstation's NAT address as
        // fast as it is displaced does not leave the workstation's new channel settled, in its
        // handshake, the first of the address to give way.
        Entry* first = nullptr;
        for (const auto id : by_address_.at(holder.address)) {
            const auto found = entries_.find(id);
            if (found != entries_.end() && found->second.kind == kYoung &&
                found->second.stage == Stage::InUse &&
                (first == nullptr || found->second.accepted < first->accepted)) {
                first = &found->second;
            }
        }
        if (first == nullptr) {
            return false;
        }
        // The network holds one young connection fewer too.
        become(*first, kStranger);
        return true;
    }
    const std::array network{holder.network};
    if (shares_[kYoung].of(network) < limits_.young_per_network) {
        return true;
    }
    // The network's young places are full: the address holding the most of them, where it holds
    // at least one more than the newcomer's, gives its first one up (that one is settled from
    // now), so neighbours reconnecting fast on a /64 do not leave a new address of it, a
    // workstation signing in there, settled the moment it connects.
    const auto turn = shares_[kYoung].giving_way(path_of(holder), 1, /*margin=*/1);
    if (!turn || turn->own) {
        return false;
    }
    const auto first = first_of(turn->path[1], kYoung, true, now);
    if (!first) {
        return false;
    }
    become(entries_.at(*first), kStranger);
    return true;
}

int ConnectionRoster::rank(Stage stage) {
    switch (stage) {
        case Stage::Unused:
            return 0;
        case Stage::Handshake:
            return 1;
        case Stage::Idle:
            return 2;
        case Stage::InUse:
            break;
    }
    return 3;
}

std::array<std::string, 2> ConnectionRoster::path_of(const Holder& holder) {
    return {holder.network, holder.address};
}

int ConnectionRoster::weight_of(std::span<const std::string> address) const {
    const int settled = shares_[kStranger].of(address);
    return settled == 0 ? 0 : settled + shares_[kYoung].of(address);
}

void ConnectionRoster::count(const Entry& entry, bool in) {
    const auto path = path_of(entry.holder);
    const int before = weight_of(path);
    shares_[entry.kind].add(path, in ? 1 : -1);
    settled_.add(path, weight_of(path) - before);
    // A workstation's connection weighs nothing among strangers', nor does one that was a
    // workstation's: a token that ended on it does not make a workstation signing in again its
    // /64's neighbour.
    if (entry.kind == kWorkstation || entry.carried || entry.holder.standing) {
        return;
    }
    const auto& address = entry.holder.address;
    for (auto* held : {&strangers_held_, &network_strangers_held_}) {
        const auto& key = held == &strangers_held_ ? address : entry.holder.network;
        if (auto& count = (*held)[key]; (count += in ? 1 : -1) == 0) {
            held->erase(key);
        }
    }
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

void ConnectionRoster::handshake_done(std::uint64_t id) {
    if (const auto found = entries_.find(id);
        found != entries_.end() && found->second.stage == Stage::Handshake) {
        found->second.stage = Stage::Unused;
        found->second.ready = ++handshakes_ended_;
    }
}

void ConnectionRoster::hello_seen(std::uint64_t id, bool answered, Clock::time_point now) {
    if (const auto found = entries_.find(id);
        found != entries_.end() && found->second.stage == Stage::Handshake) {
        found->second.hello_not_whole = !answered;
        if (answered && found->second.kind == kYoung) {
            answered_.push_back({.id = id, .at = now + times_.silent});
        }
    }
}

void ConnectionRoster::streams_opened(std::uint64_t id) {
    if (const auto found = entries_.find(id); found != entries_.end()) {
        found->second.stage = Stage::InUse;
    }
}

void ConnectionRoster::streams_closed(std::uint64_t id, Clock::time_point now) {
    if (const auto found = entries_.find(id);
        found != entries_.end() && found->second.stage == Stage::InUse) {
        found->second.stage = Stage::Idle;
        found->second.idle_since = now;
    }
}

void ConnectionRoster::carries_token(std::uint64_t id, bool carries) {
    const auto found = entries_.find(id);
    if (found == entries_.end() || (!carries && found->second.kind != kWorkstation)) {
        return;
    }
    become(found->second, carries ? kWorkstation : kStranger);
}

void ConnectionRoster::become(Entry& entry, Kind kind) {
    if (entry.kind == kind) {
        return;
    }
    count(entry, false);
    entry.kind = kind;
    entry.carried = entry.carried || kind == kWorkstation;
    count(entry, true);
}

void ConnectionRoster::leave(std::uint64_t id) {
    const auto found = entries_.find(id);
    if (found == entries_.end()) {
        return;
    }
    count(found->second, false);
    const auto held = by_address_.find(found->second.holder.address);
    std::erase(held->second, id);
    if (held->second.empty()) {
        by_address_.erase(held);
    }
    entries_.erase(found);
}

bool ConnectionRoster::still(std::uint64_t id, Stage stage) const {
    const auto found = entries_.find(id);
    return found != entries_.end() && found->second.stage == stage;
}

int ConnectionRoster::rank_at(const Entry& entry, Clock::time_point now) const {
    if (entry.stage == Stage::Unused && now - entry.accepted < times_.young) {
        return rank(Stage::InUse) + 1;
    }
    return rank(entry.stage);
}

bool ConnectionRoster::displaced_before(const Entry& a, const Entry& b,
                                        Clock::time_point now) const {
    if (const int ra = rank_at(a, now), rb = rank_at(b, now); ra != rb) {
        return ra < rb;
    }
    switch (a.stage) {
        case Stage::Unused:
            return a.ready < b.ready;
        case Stage::Idle:
            return a.idle_since < b.idle_since;
        case Stage::Handshake:
            if (a.hello_not_whole != b.hello_not_whole) {
                return a.hello_not_whole;
            }
            break;
        case Stage::InUse:
            break;
    }
    return a.accepted < b.accepted;
}

std::optional<std::uint64_t> ConnectionRoster::giving_way(Kind kind, Bound bound,
                                                          const Holder& newcomer,
                                                          Clock::time_point now) const {
    // A connection costs its client a handshake to come back: one fewer is reason enough.
    const auto& shares = kind == kStranger ? settled_ : shares_[kind];
    const auto turn =
        shares.giving_way(path_of(newcomer), bound == Bound::InAll ? 0 : 1, /*margin=*/1);
    if (!turn) {
        return std::nullopt;
    }
    auto address = std::move(turn->path[1]);
    if (!turn->own && kind != kWorkstation) {
        // Among the addresses holding as much, the one whose connections gave way the most
        // lately goes first: a stranger reconnecting as fast as it is displaced, not a new
        // address that spent nothing yet (a workstation signing in there).
        const auto held = shares.of(std::array{turn->path[0], address});
        int most = gave_way_lately(address);
        shares.each_holding(std::span(turn->path).first(1), held, [&](const std::string& other) {
            if (const int spent = gave_way_lately(other); spent > most) {
                most = spent;
                address = other;
            }
            return true;
        });
    }
    // A newcomer holds nothing: where its own address gives way, a stranger's connection there
    // goes in use or not, never the newcomer (before its token a workstation's new channel looks
    // like any at its address).
    return first_of(address, kind, kind != kWorkstation, now);
}

void ConnectionRoster::gave_way(const std::string& address, Clock::time_point now) {
    gave_way_.push_back({.address = address, .at = now});
    ++gave_way_at_[address];
}

void ConnectionRoster::forget_gave_way(Clock::time_point now) {
    while (!gave_way_.empty() && now - gave_way_.front().at >= kGaveWayMemory) {
        if (const auto found = gave_way_at_.find(gave_way_.front().address);
            found != gave_way_at_.end() && --found->second == 0) {
            gave_way_at_.erase(found);
        }
        gave_way_.pop_front();
    }
}

int ConnectionRoster::gave_way_lately(const std::string& address) const {
    const auto found = gave_way_at_.find(address);
    return found == gave_way_at_.end() ? 0 : found->second;
}

std::optional<std::uint64_t> ConnectionRoster::first_of(const std::string& address, Kind kind,
                                                        bool in_use, Clock::time_point now) const {
    const auto held = by_address_.find(address);
    if (held == by_address_.end()) {
        return std::nullopt;
    }
    // Never more than a network's bound to look at, and only once a bound is reached.
    std::optional<std::uint64_t> first;
    const Entry* first_entry = nullptr;
    for (const auto id : held->second) {
        const auto& entry = entries_.at(id);
        // A handshake whose hello never came whole holds a young place for nothing: it goes with
        // the strangers' settled ones, before them.
        const bool stuck_young = kind == kStranger && entry.kind == kYoung && entry.hello_not_whole;
        if ((entry.kind == kind || stuck_young) && (in_use || entry.stage != Stage::InUse) &&
            (first_entry == nullptr || displaced_before(entry, *first_entry, now))) {
            first = id;
            first_entry = &entry;
        }
    }
    return first;
}

std::vector<std::uint64_t> ConnectionRoster::expired(Clock::time_point now) {
    std::vector<std::uint64_t> ended;
    while (!young_.empty() && young_.front().at <= now) {
        if (const auto found = entries_.find(young_.front().id);
            found != entries_.end() && found->second.kind == kYoung) {
            become(found->second, kStranger);
        }
        young_.pop_front();
    }
    while (!answered_.empty() && answered_.front().at <= now) {
        if (const auto found = entries_.find(answered_.front().id);
            found != entries_.end() && found->second.kind == kYoung &&
            found->second.stage == Stage::Handshake) {
            become(found->second, kStranger);
        }
        answered_.pop_front();
    }
    // Those that have moved on are dropped before their time too, so no queue holds more than
    // the connections of the last few seconds beside those still waiting in it.
    while (!handshakes_.empty()) {
        const auto [id, at] = handshakes_.front();
        const bool handshaking = still(id, Stage::Handshake);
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
