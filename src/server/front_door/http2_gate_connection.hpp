#pragma once

// What the gate's own sources share: a connection as the gate holds it, and the bounds of its
// turns that more than one of them reads. Not for anything outside the gate.

#include <openssl/ssl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/front_door/client_end.hpp"
#include "server/front_door/http2_gate.hpp"
#include "server/front_door/settings_ack_drop.hpp"
#include "services/connection_peers.hpp"

namespace velmarin::server {

namespace gate_detail {

// What waits in either direction before the gate stops reading from the side that sends.
constexpr std::size_t kBuffered = 64 * 1024;
// The client's bytes read ahead while a stream without a token waits, at most.
constexpr std::size_t kReadAhead = 16 * 1024;

constexpr std::chrono::seconds kTickEvery{1};

// How often the connections the transport still holds are looked at while new ones wait for them.
constexpr std::chrono::milliseconds kLeftoversLookEvery{20};

// An emptied buffer gives its room back: a connection holds buffers only while bytes wait in them,
// not for as long as it lives after one large request (a thousand connections that had each
// passed one 60 KB request kept 64 KiB or more each).
inline void give_back_room(std::string& buffer) {
    if (buffer.empty()) {
        std::string().swap(buffer);
    }
}

inline bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

}  // namespace gate_detail

struct Http2Gate::Connection {
    Connection(std::uint64_t id, int fd, SSL* ssl, const SocketAddress& peer,
               std::shared_ptr<StreamLedger> ledger, std::shared_ptr<Seat> seat)
        : id(id),
          client(std::make_unique<ClientEnd>(fd, ssl)),
          peer(peer),
          seat(seat),
          check(std::move(ledger), seat) {}
    ~Connection() { drop_inner(); }

    void drop_inner() {
        if (inner >= 0) {
            services::ConnectionPeers::forget(transport_fd, peer_ticket);
            ::close(inner);
            inner = -1;
        }
    }

    std::uint64_t id;
    // Null while its TLS handshake is with the handshake worker, which owns it meanwhile.
    std::unique_ptr<ClientEnd> client;
    SocketAddress peer;
    // Its entry in the ledger, which says whose token it carries.
    std::shared_ptr<Seat> seat;
    FrameCheck check;
    // The subject of the last accepted token it carried; empty before.
    std::string party;
    // When its party's standing was last told of its calls.
    Clock::time_point told_standing{};
    // Its streams open when last looked at.
    std::size_t open_streams = 0;
    Stage stage = Stage::Handshake;
    // Our end of the socket pair, and the transport's, once handed over.
    int inner = -1;
    int transport_fd = -1;
    std::uint64_t peer_ticket = 0;
    bool transport_done = false;
    // The gate ended it for a reason of its own.
    bool ended_for_reason = false;
    // The transport takes nothing more from the client (it stopped reading) but may still be
    // writing the answers of calls under way, which go on to the client.
    bool transport_reads_no_more = false;
    bool dead = false;
    bool queued = false;
    // In the gate's deferred_: its payer's share of a round was spent before its turn.
    bool deferred = false;
    // Whether the roster counts it in use (a stream open), and whether it ever was.
    bool in_use = false;
    bool ever_used = false;
    // The streams open when it was closed: calls the transport may still hold.
    std::size_t open_at_close = 0;
    // Whether the roster counts it a workstation's.
    bool carried_token = false;
    // While the client's acknowledgement of the gate's own SETTINGS is still to come.
    std::optional<SettingsAckDrop> settings_ack;
    std::uint64_t served_in = 0;  // the round of its last turn
    std::string inbound;          // checked, for the transport
    std::string unchecked;        // the client's, after a stream that waits for a token
    std::string outbound;         // the transport's, for the client
    // Since when the client's socket has taken nothing while `outbound` held bytes for it.
    std::optional<Clock::time_point> output_blocked_since;
    // What the client's socket held unsent when last looked at, for its progress between writes.
    int unsent = 0;
    std::uint32_t watched_client = 0;
    std::uint32_t watched_inner = 0;

    // Whether the client's bytes are read now: checked, or read ahead while a stream without a
    // token waits, a few reads' worth at most (a channel's Watch, its message and its next call
    // take a few KB), so that waiting connections hold little more than they did.
    bool reads_client() const {
        return check.reads() || (check.looks_ahead() && unchecked.size() < gate_detail::kReadAhead);
    }
};

}  // namespace velmarin::server
