#include "server/front_door/http2_gate_connection.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

// From a finished handshake to the transport: the socket pair the transport is handed, and the
// wait for descriptors, or for what closed connections left in the transport, before it.
namespace velmarin::server {

using namespace gate_detail;

namespace {

bool out_of_descriptors(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// The peer as the transport writes one, so callers read it alike whichever end took the call.
std::string transport_peer(const SocketAddress& peer) {
    return std::string(peer.is_v6() ? "ipv6:" : "ipv4:") + peer.to_string();
}

}  // namespace

void Http2Gate::take_handshakes() {
    if (!handshakes_) {
        return;
    }
    for (auto& [id, client] : handshakes_->finished()) {
        auto* c = find(id);
        // One closed meanwhile: what came back closes here.
        if (c == nullptr) {
            continue;
        }
        if (!client) {
            close(*c);
            continue;
        }
        c->client = std::move(client);
        c->served_in = round_;
        handshake_done(*c);
    }
}

void Http2Gate::handshake_done(Connection& c) {
    // The transport speaks HTTP/2 alone, and a TLS client that asked for nothing else may
    // still expect something else.
    if (!c.client->speaks_h2()) {
        close(c);
        return;
    }
    roster_.handshake_done(c.id, Clock::now());
    if (hand_over(c) && !c.dead) {
        passing_turn(c);
    }
}

bool Http2Gate::hand_over(Connection& connection) {
    if (refusing_) {
        close(connection);
        return true;
    }
    if (!leftovers_.has_room(connection.peer.address_key())) {
        await(connection);
        return false;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
        if (!out_of_descriptors(errno)) {
            close(connection);
            return true;
        }
        // Out of descriptors for a moment: the connection waits, as the accept loop does, and
        // is handed over once some are free.
        await(connection);
        return false;
    }
    connection.stage = Stage::Passing;
    ++unflushed_;
    connection.inner = pair[0];
    connection.transport_fd = pair[1];
    connection.peer_ticket =
        services::ConnectionPeers::note(pair[1], transport_peer(connection.peer));
    // The services ask whose tokens stand on the connection for as long as its calls run.
    connection.seat->tell_carried = [fd = pair[1], ticket = connection.peer_ticket](
                                        const std::string& subject, Clock::time_point until) {
        services::ConnectionPeers::carry(fd, ticket, subject, until);
    };
    for (const auto& carried : connection.seat->carried) {
        connection.seat->tell_carried(carried.workstation->subject, carried.until);
    }
    transport_(pair[1]);
    return true;
}

void Http2Gate::await(Connection& connection) {
    if (connection.stage != Stage::Awaiting) {
        connection.stage = Stage::Awaiting;
        awaiting_.push_back(connection.id);
    }
    watch(connection);
}

void Http2Gate::retry_awaiting() {
    if (awaiting_.empty()) {
        return;
    }
    if (const auto now = Clock::now(); !leftovers_.empty() && now >= next_leftovers_look_) {
        leftovers_.look();
        next_leftovers_look_ = now + kLeftoversLookEvery;
    }
    std::deque<std::uint64_t> still;
    while (!awaiting_.empty()) {
        const auto id = awaiting_.front();
        awaiting_.pop_front();
        auto* connection = find(id);
        if (connection == nullptr) {
            continue;
        }
        // One that waits for the transport's leftovers of its address does not hold back one
        // from an address that left none.
        if (!leftovers_.has_room(connection->peer.address_key())) {
            still.push_back(id);
            continue;
        }
        if (!hand_over(*connection)) {
            // Out of descriptors: the rest wait as well.
            still.push_back(id);
            still.insert(still.end(), awaiting_.begin(), awaiting_.end());
            awaiting_.clear();
            break;
        }
        if (!connection->dead) {
            passing_turn(*connection);
        }
    }
    awaiting_ = std::move(still);
}

void Http2Gate::release_transport(Connection& c) {
    if (c.inner < 0) {
        return;
    }
    const auto calls =
        c.dead || c.stage == Stage::Ending ? c.open_at_close : c.check.open_streams();
    c.drop_inner();
    leftovers_.left(c.transport_fd, c.peer.address_key(), calls);
}

}  // namespace velmarin::server
