#include "server/front_door/http2_gate_connection.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "server/front_door/first_request.hpp"

// Connections as they come: the rate at which a client opens them, the turns of those past it,
// and the roster's count before any TLS work.
namespace velmarin::server {

using namespace gate_detail;

namespace {

// Strangers' new connections looked at in one round of the thread at most: each costs it a close,
// or the start of a TLS session whose handshake (a tenth to half a millisecond) the handshake
// worker then does, so a round holds a bounded piece of their work.
constexpr std::size_t kStrangersPerRound = 8;

// What the gate reads of a waiting connection's first request at most: a gRPC client's is a few
// hundred bytes, its token included; the rest stays in the socket until the connection's turn.
constexpr std::size_t kFirstRequestBytes = 16 * 1024;

// Handshake steps waiting for the handshake thread, at most, before the line lets no more in: a
// step takes a tenth to half a millisecond, so a newcomer's waits a tenth of a second behind them
// on a free processor and a half on a busy one, well within its time to make progress. Let in
// faster than the thread takes them, a churning stranger's connections piled up in its queue, each
// holding a place past its client's going, until the listener was full.
constexpr std::size_t kHandshakeBacklog = 256;

}  // namespace

void Http2Gate::take_waiting() {
    if (arrivals_.empty()) {
        return;
    }
    const auto standing = [this, now = Clock::now()](const std::string& address) {
        return standing_.stands_at(address, now);
    };
    for (auto& [fd, peer, network, address] : arrivals_.round(standing, kStrangersPerRound)) {
        const auto id = next_id_++;
        const auto now = Clock::now();
        // While connections wait for their turn, a new one waits behind them: the openings go by
        // turns, not to whoever comes as one comes back. A standing address's goes on at its own
        // rate, unless its address has connections waiting: there it takes its place behind
        // them, in the order they came.
        const bool behind =
            !turns_.empty() && (!standing_.stands_at(address, now) || turns_.waits_at(address));
        if (refusing_) {
            ::close(fd);
        } else if (!behind && places(now) > 0 && opens(peer, now)) {
            take_on(id, fd, peer, now);
        } else {
            hold(id, fd, peer, now);
        }
    }
}

void Http2Gate::take_on(std::uint64_t id, int fd, const SocketAddress& peer, Clock::time_point now,
                        bool said_settings) {
    if (const auto refused = admit(id, peer, now)) {
        // A plain one is told why, as any connection the gate closes; over TLS nothing can be
        // said before a handshake.
        if (tls_) {
            ::close(fd);
            return;
        }
        say_why_closed(fd, said_settings, *refused);
        lingering_.add(std::make_unique<ClientEnd>(fd, nullptr), peer, now);
        return;
    }
    SSL* ssl = nullptr;
    if (tls_) {
        ssl = SSL_new(tls_.get());
        if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
            ERR_clear_error();
            SSL_free(ssl);
            ::close(fd);
            roster_.leave(id);
            return;
        }
        SSL_set_accept_state(ssl);
    }
    const bool standing = standing_.stands_at(peer.address_key(), now);
    auto connection = std::make_unique<Connection>(
        id, fd, ssl, peer, streams_, streams_->seat(peer.address_key(), peer.net64_key(), now));
    connection->seat->standing = standing;
    connection->seat->own_network = standing;
    connection->check.set_owner(id);
    if (said_settings) {
        connection->settings_ack.emplace();
    }
    auto& taken_connection = *connection;
    connections_.emplace(id, std::move(connection));
    if (handshakes_) {
        handshakes_->begin(id, std::move(taken_connection.client), peer, standing);
        return;
    }
    taken_connection.served_in = round_;
    handshake_done(taken_connection);
}

FloodedClients::Spent Http2Gate::opening(const SocketAddress& peer, Clock::time_point now) {
    return flooded_.open_waiting(peer, standing_.stands_at(peer.address_key(), now),
                                 /*by_line=*/false, now);
}

void Http2Gate::hold(std::uint64_t id, int fd, const SocketAddress& peer, Clock::time_point now) {
    // Empty, so the transport's own SETTINGS, the first it sends, say all it announces.
    constexpr std::string_view kEmptySettings{"\0\0\0\x04\0\0\0\0\0", 9};
    if (!tls_ && ::send(fd, kEmptySettings.data(), kEmptySettings.size(),
                        MSG_NOSIGNAL | MSG_DONTWAIT) != ssize_t(kEmptySettings.size())) {
        // A new socket takes nine bytes unless its client has gone.
        ::close(fd);
        return;
    }
    turns_.wait({.id = id,
                 .fd = fd,
                 .peer = peer,
                 .since = now,
                 .spoke = !tls_,
                 .standing = standing_.stands_at(peer.address_key(), now)});
    // Turned away, its descriptor is the line's to close, and may already be closed and taken by
    // a connection the listener has just accepted: watched under this id, that one would never
    // be served.
    if (turns_.find(id) == nullptr) {
        return;
    }
    watch_waiting(id, fd);
    if (!tls_) {
        read_waiting(id, EPOLLIN, now);
    }
}

void Http2Gate::read_waiting(std::uint64_t id, std::uint32_t events, Clock::time_point now) {
    auto* waiting = turns_.find(id);
    if (waiting == nullptr) {
        return;
    }
    if (tls_ || waiting->stranger) {
        if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
            turns_.drop(id);
        }
        return;
    }
    char bytes[kFirstRequestBytes];
    const auto got = ::recv(waiting->fd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && would_block(errno)) {
        return;
    }
    if (got <= 0) {
        turns_.drop(id);
        return;
    }
    const auto first = read_first_request(std::string_view(bytes, std::size_t(got)));
    if (first.kind == FirstRequest::Kind::Incomplete && std::size_t(got) < sizeof bytes) {
        return;
    }
    if (first.kind != FirstRequest::Kind::Read || !first.token || !lets_in(*first.token, now)) {
        waiting->stranger = true;
        return;
    }
    // Where no place can be given now, it waits for its turn as any other.
    if (places(now) == 0) {
        return;
    }
    auto let_in = std::move(*turns_.take(id));
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, let_in.fd, nullptr);
    // It spends what is left of its client's openings, and goes in whether any is.
    [[maybe_unused]] const bool spent = opens(let_in.peer, now);
    take_on(let_in.id, let_in.fd, let_in.peer, now, true);
}

bool Http2Gate::lets_in(const std::string& token, Clock::time_point now) {
    auto& tokens = streams_->tokens();
    auto bearer = tokens.cached(token, now);
    if (!bearer && door_checks_.take(now)) {
        bearer = tokens.check(token, now);
    }
    return bearer && *bearer && standing_.stands((*bearer)->subject, now);
}

void Http2Gate::let_waiting_in(Clock::time_point now) {
    // Each costs a handshake, on the worker over TLS: a round takes what the line's rate gives,
    // the rest wait for the next.
    turns_.expired(now);
    const auto let_in = turns_.turns(
        now, places(now),
        [&](const ConnectionTurns::Waiting& waiting, ConnectionTurns::Share share) {
            return ConnectionTurns::open_by(flooded_, waiting, share,
                                            standing_.stands_at(waiting.address, now), now);
        });
    for (const auto& waiting : let_in) {
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, waiting.fd, nullptr);
        take_on(waiting.id, waiting.fd, waiting.peer, now, !tls_);
    }
}

void Http2Gate::watch_waiting(std::uint64_t id, int fd) {
    // Over TLS nothing can be read before a handshake, the very work it waits for: only its
    // client's going is watched. Plain, each new piece of its first request is read.
    epoll_event event{
        .events = tls_ ? std::uint32_t(EPOLLRDHUP) : std::uint32_t(EPOLLIN | EPOLLRDHUP | EPOLLET),
        .data = {.u64 = id << 1}};
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event);
}

void Http2Gate::linger_waiting(int fd, const SocketAddress& peer, bool spoke,
                               std::string_view why) {
    note_waiting_closed(why);
    if (!spoke) {
        // Over TLS nothing can be said before the handshake it waited for.
        ::close(fd);
        return;
    }
    // Its descriptor stays open while it lingers: watched no longer by the line, what its client
    // sends is the lingering's to read.
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    lingering_.add(std::make_unique<ClientEnd>(fd, nullptr), peer, Clock::now());
}

std::size_t Http2Gate::places(Clock::time_point now) {
    const auto backlog = handshakes_ ? handshakes_->backlog() : 0;
    if (backlog >= kHandshakeBacklog) {
        return 0;
    }
    return std::min(roster_.places(now), kHandshakeBacklog - backlog);
}

std::optional<std::string_view> Http2Gate::admit(std::uint64_t id, const SocketAddress& peer,
                                                 Clock::time_point now) {
    const auto admission = roster_.admit(id,
                                         {.network = peer.network_key(),
                                          .address = peer.address_key(),
                                          .standing = standing_.stands_at(peer.address_key(), now)},
                                         now);
    constexpr std::string_view kFull = "more connections than the listener holds";
    if (admission.full) {
        note_cut_off(kFull);
    }
    if (admission.displaced) {
        if (auto* displaced = find(*admission.displaced)) {
            // A stranger made to give way to another network comes back at the rate of one
            // closed for a fault, so a flood past the bound cannot come straight back.
            if (!displaced->carried_token && displaced->peer.network_key() != peer.network_key()) {
                flooded_.flooded(displaced->peer, now);
            }
            displace(*displaced);
        }
    }
    peak_ = std::max(peak_, roster_.size());
    if (admission.admitted) {
        return std::nullopt;
    }
    return kFull;
}

}  // namespace velmarin::server
