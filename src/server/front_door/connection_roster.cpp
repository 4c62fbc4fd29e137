#include "server/front_door/connection_roster.hpp"

#include <algorithm>
#include <utility>

namespace velmarin::server {

ConnectionRoster::ConnectionRoster(ConnectionLimits limits, Times times)
    : limits_(limits), times_(times) {}

ConnectionRoster::Admission ConnectionRoster::admit(std::uint64_t id, std::string client,
                                                    Clock::time_point now) {
    Admission admission;
    const auto held = by_client_.find(client);
    if (held != by_client_.end() && int(held->second.size()) >= limits_.per_client) {
        admission.bound = Bound::PerClient;
        admission.displaced = first_displaced_of(client);
    } else if (int(entries_.size()) >= limits_.in_all) {
        admission.bound = Bound::InAll;
        admission.displaced = first_displaced();
    }
    if (admission.bound != Bound::None) {
        if (!admission.displaced) {
            return admission;
        }
        leave(*admission.displaced);
    }
    admission.admitted = true;
    by_client_[client].push_back(id);
    entries_.emplace(id, Entry{.client = std::move(client), .idle_since = now});
    handshakes_.push_back({.id = id, .at = now + times_.handshake});
    unused_.push_back({.id = id, .at = now + times_.unused});
    return admission;
}

void ConnectionRoster::handshake_done(std::uint64_t id) {
    if (const auto found = entries_.find(id);
        found != entries_.end() && found->second.stage == Stage::Handshake) {
        found->second.stage = Stage::Unused;
        found->second.ready = ++handshakes_ended_;
        ready_.push_back(id);
    }
    // A connection unused for long at the front keeps those behind it, which handshakes that
    // end and are used at once must not grow without bound.
    if (ready_.size() > 4 * entries_.size() + 64) {
        std::erase_if(ready_, [this](std::uint64_t ready) { return !still(ready, Stage::Unused); });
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
        idle_.push_back({.id = id, .at = now});
    }
    // A connection idle for long at the front keeps those behind it; a client that opens and
    // closes streams without pause must not grow the queue without bound.
    if (idle_.size() > 4 * entries_.size() + 64) {
        std::erase_if(idle_,
                      [this](const Deadline& idle) { return !idle_since(idle.id, idle.at); });
    }
}

void ConnectionRoster::leave(std::uint64_t id) {
    const auto found = entries_.find(id);
    if (found == entries_.end()) {
        return;
    }
    const auto held = by_client_.find(found->second.client);
    std::erase(held->second, id);
    if (held->second.empty()) {
        by_client_.erase(held);
    }
    entries_.erase(found);
}

bool ConnectionRoster::still(std::uint64_t id, Stage stage) const {
    const auto found = entries_.find(id);
    return found != entries_.end() && found->second.stage == stage;
}

bool ConnectionRoster::idle_since(std::uint64_t id, Clock::time_point since) const {
    const auto found = entries_.find(id);
    return found != entries_.end() && found->second.stage == Stage::Idle &&
           found->second.idle_since == since;
}

bool ConnectionRoster::displaced_before(const Entry& a, const Entry& b) {
    const auto rank = [](Stage stage) {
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
    };
    if (rank(a.stage) != rank(b.stage)) {
        return rank(a.stage) < rank(b.stage);
    }
    return a.stage == Stage::Unused ? a.ready < b.ready : a.idle_since < b.idle_since;
}

std::optional<std::uint64_t> ConnectionRoster::first_displaced_of(const std::string& client) const {
    // Never more than the bound of one client to look at, and only once it is reached.
    std::optional<std::uint64_t> first;
    const Entry* first_entry = nullptr;
    for (const auto id : by_client_.at(client)) {
        const auto& entry = entries_.at(id);
        if (entry.stage != Stage::InUse &&
            (first_entry == nullptr || displaced_before(entry, *first_entry))) {
            first = id;
            first_entry = &entry;
        }
    }
    return first;
}

std::optional<std::uint64_t> ConnectionRoster::first_displaced() {
    while (!ready_.empty()) {
        if (still(ready_.front(), Stage::Unused)) {
            return ready_.front();
        }
        ready_.pop_front();
    }
    // The handshakes' deadlines are in order of acceptance, and the expiry drops those that moved
    // on from the front too.
    while (!handshakes_.empty()) {
        if (still(handshakes_.front().id, Stage::Handshake)) {
            return handshakes_.front().id;
        }
        handshakes_.pop_front();
    }
    return longest_idle();
}

std::optional<std::uint64_t> ConnectionRoster::longest_idle() {
    while (!idle_.empty()) {
        const auto [id, since] = idle_.front();
        if (idle_since(id, since)) {
            return id;
        }
        idle_.pop_front();
    }
    return std::nullopt;
}

std::vector<std::uint64_t> ConnectionRoster::expired(Clock::time_point now) {
    std::vector<std::uint64_t> ended;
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
    while (!idle_.empty() && !idle_since(idle_.front().id, idle_.front().at)) {
        idle_.pop_front();
    }
    while (!ready_.empty() && !still(ready_.front(), Stage::Unused)) {
        ready_.pop_front();
    }
    return ended;
}

}  // namespace velmarin::server
