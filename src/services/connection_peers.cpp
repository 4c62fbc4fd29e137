/*
 * Keeps one process-wide table, keyed by descriptor, of where each connection comes from and whose
 * tokens it has carried. note() opens an entry and hands out its ticket; carry() and forget() act
 * only while that ticket still matches. A reader usually turns a peer text into a descriptor and
 * ticket with resolve_connection(), then asks since(), standing() or carrying() with that pair.
 * The entries are touched only under the table's mutex and answers are copied out, so no result
 * points into the table. The change counter alone is read without the lock.
 */
#include "services/connection_peers.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmarin::services {

namespace {

// A subject appears at most once in `carried`, because carry() removes its old entry before
// appending the new one.
struct Noted {
    std::uint64_t ticket;
    std::string address;
    ConnectionPeers::Clock::time_point since;
    // The workstations whose tokens it carried, the one carried last at the back.
    std::vector<ConnectionPeers::Carried> carried;
};

struct Table {
    std::mutex mutex;
    std::unordered_map<int, Noted> by_fd;
    // Incremented before use, so the first ticket is 1 and a default Connection, with ticket 0,
    // matches no note.
    std::uint64_t last_ticket = 0;
    std::atomic<std::uint64_t> carried_changes = 0;
};

Table& table() {
    static Table instance;
    return instance;
}

// "fd:12" gives 12; a text without the prefix, without digits after it, or with a number too large
// for an int gives none.
std::optional<int> descriptor_of(std::string_view peer) {
    if (!peer.starts_with("fd:")) {
        return std::nullopt;
    }
    int fd = -1;
    const auto digits = peer.substr(3);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), fd).ec != std::errc()) {
        return std::nullopt;
    }
    return fd;
}

// Under the table's lock: what `connection` noted, while it is still there.
const Noted* noted(const Table& peers, const ConnectionPeers::Connection& connection) {
    // The pointer returned stays good only while the caller holds the lock, since another thread
    // may erase or replace the entry afterwards.
    const auto found = peers.by_fd.find(connection.fd);
    return found == peers.by_fd.end() || found->second.ticket != connection.ticket ? nullptr
                                                                                   : &found->second;
}

}  // namespace

std::uint64_t ConnectionPeers::note(int fd, std::string address) {
    auto& peers = table();
    std::lock_guard lock(peers.mutex);
    const auto ticket = ++peers.last_ticket;
    // Replaces any earlier note on this descriptor whole, so a reused number starts with no
    // carried subjects.
    peers.by_fd[fd] = Noted{.ticket = ticket, .address = std::move(address), .since = Clock::now()};
    return ticket;
}

void ConnectionPeers::forget(int fd, std::uint64_t ticket) {
    auto& peers = table();
    std::lock_guard lock(peers.mutex);
    const auto found = peers.by_fd.find(fd);
    // If ticket 4 is forgotten after the descriptor was noted again under ticket 5, the newer note
    // stays.
    if (found != peers.by_fd.end() && found->second.ticket == ticket) {
        peers.by_fd.erase(found);
    }
}

std::optional<ConnectionPeers::Clock::time_point> ConnectionPeers::since(
    const Connection& connection) {
    auto& peers = table();
    std::lock_guard lock(peers.mutex);
    const auto* found = noted(peers, connection);
    return found == nullptr ? std::nullopt : std::optional(found->since);
}

std::string ConnectionPeers::resolve(std::string_view peer) {
    return resolve_connection(peer).peer;
}

ConnectionPeers::Resolved ConnectionPeers::resolve_connection(std::string_view peer) {
    const auto fd = descriptor_of(peer);
    if (!fd) {
        return {.peer = std::string(peer), .connection = std::nullopt};
    }
    auto& peers = table();
    std::lock_guard lock(peers.mutex);
    // The text holds no ticket, so this finds whichever note is current; the ticket returned then
    // ties later questions to that note.
    const auto found = peers.by_fd.find(*fd);
    if (found == peers.by_fd.end()) {
        return {.peer = std::string(peer), .connection = std::nullopt};
    }
    return {.peer = found->second.address,
            .connection = Connection{.fd = *fd, .ticket = found->second.ticket}};
}

void ConnectionPeers::carry(int fd, std::uint64_t ticket, const std::string& subject,
                            Clock::time_point until) {
    auto& peers = table();
    std::lock_guard lock(peers.mutex);
    const auto found = peers.by_fd.find(fd);
    if (found == peers.by_fd.end() || found->second.ticket != ticket) {
        return;
    }
    auto& carried = found->second.carried;
    const auto same = std::ranges::find(carried, subject, &Carried::subject);
    if (same != carried.end()) {
        // Already last and not extended: nothing changes, so the counter stays still and readers
        // are not made to look again.
        if (same + 1 == carried.end() && same->until >= until) {
            return;
        }
        // The end never moves earlier: a subject standing until 100 and carried again until 80
        // goes to the back still with 100.
        until = std::max(until, same->until);
        carried.erase(same);
    }
    // The subject's own old entry is gone by now, so renewing one of eight pushes none of the
    // others out.
    if (carried.size() >= kCarriedPerConnection) {
        carried.erase(carried.begin());
    }
    carried.push_back({.subject = subject, .until = until});
    ++peers.carried_changes;
}

std::optional<ConnectionPeers::Clock::time_point> ConnectionPeers::standing(
    const Connection& connection, std::string_view subject) {
    auto& peers = table();
    std::lock_guard lock(peers.mutex);
    const auto* found = noted(peers, connection);
    if (found == nullptr) {
        return std::nullopt;
    }
    const auto carried = std::ranges::find(found->carried, subject, &Carried::subject);
    return carried == found->carried.end() ? std::nullopt : std::optional(carried->until);
}

std::optional<ConnectionPeers::Clock::time_point> ConnectionPeers::newest(
    std::string_view subject) {
    auto& peers = table();
    std::lock_guard lock(peers.mutex);
    std::optional<Clock::time_point> latest;
    for (const auto& [fd, noted] : peers.by_fd) {
        const auto carried = std::ranges::find(noted.carried, subject, &Carried::subject);
        if (carried != noted.carried.end() && (!latest || carried->until > *latest)) {
            latest = carried->until;
        }
    }
    return latest;
}

std::optional<ConnectionPeers::Carried> ConnectionPeers::carrying(const Connection& connection,
                                                                  Clock::time_point now) {
    auto& peers = table();
    std::lock_guard lock(peers.mutex);
    const auto* found = noted(peers, connection);
    // Only the last carried subject counts: once its end is reached the answer is none, even if an
    // earlier one still stands.
    if (found == nullptr || found->carried.empty() || found->carried.back().until <= now) {
        return std::nullopt;
    }
    return found->carried.back();
}

std::uint64_t ConnectionPeers::carried_changes() {
    return table().carried_changes.load();
}

std::string remote_address(std::string_view peer) {
    std::string_view rest;
    if (peer.starts_with("ipv4:")) {
        rest = peer.substr(5);
        return std::string(rest.substr(0, rest.rfind(':')));
    }
    if (peer.starts_with("ipv6:")) {
        rest = peer.substr(5);
        if (rest.starts_with('[')) {
            const auto close = rest.find(']');
            return close == std::string_view::npos ? std::string()
                                                   : std::string(rest.substr(1, close - 1));
        }
        return std::string(rest.substr(0, rest.rfind(':')));
    }
    return {};
}

}  // namespace velmarin::services
