#include "server/front_door/http2_gate.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include "domain/log.hpp"
#include "server/front_door/client_end.hpp"
#include "server/front_door/first_request.hpp"
#include "server/front_door/memory_return.hpp"
#include "server/front_door/settings_ack_drop.hpp"
#include "server/front_door/wake_poll.hpp"
#include "services/connection_peers.hpp"

namespace velmarin::server {

namespace {

namespace log = domain::log;
constexpr std::string_view kTarget = "velmarin_server";

// What waits in either direction before the gate stops reading from the side that sends.
constexpr std::size_t kBuffered = 64 * 1024;
// What one turn of a connection moves at most each way: a few records of TLS, so every other
// connection's turn comes within a few milliseconds even while one client sends without pause.
constexpr std::size_t kTurnBytes = 64 * 1024;
constexpr std::chrono::seconds kTickEvery{1};
// Connections accepted and not yet looked at, at most: past them the listener leaves the rest in
// the system's queue for a moment.
constexpr std::size_t kMostWaiting = 256;
// Strangers' new connections looked at in one round of the thread at most: each costs it a close,
// or the start of a TLS session whose handshake (a tenth to half a millisecond) the handshake
// worker then does, so a round holds a bounded piece of their work.
constexpr std::size_t kStrangersPerRound = 8;
constexpr std::chrono::minutes kWarningEvery{1};
// Connections closed at once, beyond those ended for a reason of their own, after which the
// memory they held is worth giving back.
constexpr std::size_t kManyClosed = 64;
// Descriptors for a socket pair are tried again this often while the process has none free.
constexpr int kAwaitingRetryMs = 100;
// A connection whose stream waits for its client's token is looked at this often: a client's
// tokens come back every 50 ms.
constexpr int kWaitingRetryMs = 20;
constexpr std::uint64_t kWakeId = 0;
// Calls that closed connections may leave queued in the transport before new connections wait:
// some 14 KB each, so a few MB; a client whose address left none goes on until twice as many.
constexpr std::size_t kLeftoverCalls = 256;
// How often the connections the transport still holds are looked at while new ones wait for them.
constexpr std::chrono::milliseconds kLeftoversLookEvery{20};
// What the gate reads of a waiting connection's first request at most: a gRPC client's is a few
// hundred bytes, its token included; the rest stays in the socket until the connection's turn.
constexpr std::size_t kFirstRequestBytes = 16 * 1024;
// Tokens waiting connections carry that the gate checks at once, and each second more.
constexpr int kDoorCheckBurst = 20;
constexpr int kDoorChecksPerSecond = 10;
constexpr std::string_view kTooFast =
    "new connections from a client lately closed for flooding, faster than it may open them";

bool out_of_descriptors(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// The peer as the transport writes one, so callers read it alike whichever end took the call.
std::string transport_peer(const SocketAddress& peer) {
    return std::string(peer.is_v6() ? "ipv6:" : "ipv4:") + peer.to_string();
}

// Each connection that waits holds a descriptor: all of them together are bounded by an eighth of
// the connections the listener holds, which the descriptors kept aside for the process cover.
ConnectionTurns::Limits waiting_limits(const GateSettings& settings) {
    auto limits = settings.turns;
    limits.in_all =
        std::min(limits.in_all, std::max(limits.per_address, settings.connections.in_all / 8));
    return limits;
}

}  // namespace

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
};

Http2Gate::Http2Gate(Transport transport, std::shared_ptr<ssl_ctx_st> tls, GateSettings settings)
    : transport_(std::move(transport)),
      tls_(std::move(tls)),
      settings_(settings),
      arrivals_(kMostWaiting),
      roster_(settings.connections, {.handshake = settings.times.handshake,
                                     .unused = settings.times.unused,
                                     .young = settings.times.young}),
      leftovers_(kLeftoverCalls),
      flooded_(settings.rates),
      turns_(waiting_limits(settings)),
      standing_(settings.standing),
      door_checks_(kDoorCheckBurst, kDoorChecksPerSecond, Clock::now()),
      streams_(std::make_shared<StreamLedger>(settings.frames, settings.tokens, Clock::now(),
                                              settings.token_form)) {
    // First, so that nothing of the gate's is left open when it cannot start; it wakes the gate
    // only once handed a handshake.
    if (tls_) {
        handshakes_ = std::make_unique<Handshakes>([this] { wake(); });
    }
    const auto poll = open_wake_poll(kWakeId, "the HTTP/2 gate");
    epoll_fd_ = poll.epoll_fd;
    wake_fd_ = poll.wake_fd;
    thread_ = std::thread([this] { run(); });
}

Http2Gate::~Http2Gate() {
    stopping_ = true;
    wake();
    thread_.join();
    // The worker wakes the gate until it stops, and closes what it holds.
    handshakes_.reset();
    connections_.clear();
    ::close(epoll_fd_);
    ::close(wake_fd_);
}

bool Http2Gate::take(int fd, const SocketAddress& peer) {
    const bool more = arrivals_.add(fd, peer);
    wake();
    return more;
}

void Http2Gate::wake() {
    wake_poll(wake_fd_);
}

void Http2Gate::refuse_new() {
    refusing_ = true;
}

void Http2Gate::wait_flushed() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (unflushed_seen_ > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Http2Gate::run() {
    block_broken_pipes();
    std::array<epoll_event, 256> events{};
    next_tick_ = Clock::now() + kTickEvery;
    while (!stopping_) {
        int timeout =
            int(std::chrono::ceil<std::chrono::milliseconds>(next_tick_ - Clock::now()).count());
        if (!awaiting_.empty()) {
            timeout = std::min(
                timeout, leftovers_.empty() ? kAwaitingRetryMs : int(kLeftoversLookEvery.count()));
        }
        if (streams_->waiting()) {
            timeout = std::min(timeout, kWaitingRetryMs);
        }
        if (const auto paused = paused_timeout(Clock::now())) {
            timeout = std::min(timeout, *paused);
        }
        if (!turns_.empty()) {
            timeout = std::min(timeout, kWaitingRetryMs);
        }
        if (!ready_.empty() || !arrivals_.empty()) {
            timeout = 0;
        }
        const int ready =
            ::epoll_wait(epoll_fd_, events.data(), int(events.size()), std::max(timeout, 0));
        ++round_;
        for (int i = 0; i < ready; ++i) {
            const auto& event = events[std::size_t(i)];
            if (event.data.u64 == kWakeId) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto got = ::read(wake_fd_, &count, sizeof count);
                continue;
            }
            auto* connection = find(event.data.u64 >> 1);
            if (connection == nullptr) {
                read_waiting(event.data.u64 >> 1, event.events, Clock::now());
                continue;
            }
            if (connection->stage == Stage::Awaiting) {
                // Only its end is watched meanwhile: a client gone frees its descriptor.
                if ((event.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
                    close(*connection);
                }
                continue;
            }
            serve(*connection);
        }
        take_handshakes();
        take_waiting();
        serve_ready();
        // Openings come back at a few hundred a second at most: the turns are given a few times
        // a tenth of a second, not at every event.
        if (const auto now = Clock::now(); !turns_.empty() && now >= next_turns_) {
            let_waiting_in(now);
            next_turns_ = now + std::chrono::milliseconds(kWaitingRetryMs);
        }
        retry_awaiting();
        resume_paused(Clock::now());
        if (streams_->waiting()) {
            let_through(Clock::now());
        }
        // Only the connections the ledger cut off or made give way, and any that their turn
        // made give way in turn.
        for (auto ids = streams_->take_cut_off(); !ids.empty(); ids = streams_->take_cut_off()) {
            for (const auto id : ids) {
                if (auto* connection = find(id)) {
                    look_at(*connection, Clock::now());
                }
            }
        }
        if (const auto now = Clock::now(); now >= next_tick_) {
            tick(now);
            next_tick_ = now + kTickEvery;
        }
        for (const auto id : closed_) {
            if (const auto found = connections_.find(id); found != connections_.end()) {
                release_transport(*found->second);
            }
            connections_.erase(id);
        }
        closed_.clear();
        unflushed_seen_ = unflushed_;
    }
}

Http2Gate::Connection* Http2Gate::find(std::uint64_t id) {
    const auto found = connections_.find(id);
    if (found == connections_.end() || found->second->dead) {
        return nullptr;
    }
    return found->second.get();
}

void Http2Gate::take_waiting() {
    if (arrivals_.empty()) {
        return;
    }
    const auto known = [this, now = Clock::now()](const std::string& address) {
        return standing_.known(address, now);
    };
    for (auto& [fd, peer, client, address] : arrivals_.round(known, kStrangersPerRound)) {
        const auto id = next_id_++;
        const auto now = Clock::now();
        // While connections wait for their turn, a stranger's new one waits behind them: the
        // openings go by turns, not to whoever comes as one comes back.
        const bool behind = !turns_.empty() && !standing_.known(address, now);
        if (refusing_) {
            ::close(fd);
        } else if (!behind && opens(peer, now)) {
            take_on(id, fd, peer, now);
        } else {
            hold(id, fd, peer, now);
        }
    }
}

void Http2Gate::take_on(std::uint64_t id, int fd, const SocketAddress& peer, Clock::time_point now,
                        bool said_settings) {
    if (!admit(id, peer, now)) {
        ::close(fd);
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
    auto connection = std::make_unique<Connection>(
        id, fd, ssl, peer, streams_, streams_->seat(peer.address_key(), peer.net64_key(), now));
    connection->check.set_owner(id);
    if (said_settings) {
        connection->settings_ack.emplace();
    }
    auto& taken_connection = *connection;
    connections_.emplace(id, std::move(connection));
    if (handshakes_) {
        handshakes_->begin(id, std::move(taken_connection.client), peer,
                           standing_.known(peer.address_key(), now));
        return;
    }
    taken_connection.served_in = round_;
    handshake_done(taken_connection);
}

bool Http2Gate::opens(const SocketAddress& peer, Clock::time_point now) {
    const bool known = standing_.known(peer.address_key(), now);
    if (!flooded_.may_connect(peer, known, now)) {
        return false;
    }
    flooded_.connected(peer, known, now);
    return true;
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
    // Before one of the address's gives way: a first request come since it was last read, and
    // not read yet while the gate's thread was busy, tells a stranger from a workstation.
    if (!tls_) {
        for (const auto waiting : turns_.undecided_at_bound(peer.address_key())) {
            read_waiting(waiting, EPOLLIN, now);
        }
    }
    note_waiting_closed(turns_.wait({.id = id, .fd = fd, .peer = peer, .since = now}));
    // Over TLS nothing can be read before a handshake, the very work it waits for: only its
    // client's going is watched. Plain, each new piece of its first request is read.
    epoll_event event{
        .events = tls_ ? std::uint32_t(EPOLLRDHUP) : std::uint32_t(EPOLLIN | EPOLLRDHUP | EPOLLET),
        .data = {.u64 = id << 1}};
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event);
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
    auto let_in = std::move(*turns_.take(id));
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, let_in.fd, nullptr);
    // It spends what is left of its client's openings, and goes in whether any is.
    [[maybe_unused]] const bool spent = opens(let_in.peer, now);
    take_on(let_in.id, let_in.fd, let_in.peer, now, true);
}

bool Http2Gate::lets_in(const std::string& token, Clock::time_point now) {
    auto& tokens = streams_->tokens();
    auto holder = tokens.known(token, now);
    if (!holder && door_checks_.take(now)) {
        holder = tokens.check(token, now);
    }
    return holder && *holder && standing_.stands((*holder)->subject, now);
}

void Http2Gate::let_waiting_in(Clock::time_point now) {
    // Each costs a handshake, on the worker over TLS: a round takes as many as it takes of new
    // arrivals, the rest wait for the next.
    std::size_t taken = 0;
    const auto let_in = turns_.turns(now, [&](const SocketAddress& peer) {
        if (taken == kStrangersPerRound || !opens(peer, now)) {
            return false;
        }
        ++taken;
        return true;
    });
    for (const auto& waiting : let_in) {
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, waiting.fd, nullptr);
        take_on(waiting.id, waiting.fd, waiting.peer, now, !tls_);
    }
}

void Http2Gate::note_waiting_closed(int count) {
    for (int i = 0; i < count; ++i) {
        note_cut_off(kTooFast);
    }
}

bool Http2Gate::admit(std::uint64_t id, const SocketAddress& peer, Clock::time_point now) {
    const auto admission =
        roster_.admit(id, {.client = peer.client_key(), .address = peer.address_key()}, now);
    if (admission.bound != ConnectionRoster::Bound::None) {
        note_cut_off(admission.bound == ConnectionRoster::Bound::PerClient
                         ? "more connections from one client than any workstation holds"
                         : "more connections than the listener holds");
    }
    if (admission.displaced) {
        if (auto* displaced = find(*admission.displaced)) {
            // A stranger made to give way to another client comes back at the rate of one
            // closed for a fault, so a flood past the bound cannot come straight back.
            if (!displaced->carried_token && displaced->peer.client_key() != peer.client_key()) {
                flooded_.flooded(displaced->peer, now);
            }
            displace(*displaced);
        }
    }
    peak_ = std::max(peak_, roster_.size());
    return admission.admitted;
}

void Http2Gate::serve(Connection& c) {
    if (c.dead || c.served_in == round_) {
        return;
    }
    c.served_in = round_;
    switch (c.stage) {
        case Stage::Handshake:  // with the handshake worker
        case Stage::Awaiting:
            break;
        case Stage::Passing:
            passing_turn(c);
            break;
        case Stage::Ending:
            ending_turn(c);
            break;
    }
}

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
    roster_.handshake_done(c.id);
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

void Http2Gate::passing_turn(Connection& c) {
    char buffer[16 * 1024];

    // The client's bytes, checked, towards the transport; none while a new stream waits for its
    // client's token.
    std::size_t taken = 0;
    while (c.check.reads() && c.inbound.size() < kBuffered && taken < kTurnBytes) {
        const auto room = std::min(sizeof buffer, kBuffered - c.inbound.size());
        const auto got = c.client->read(buffer, room);
        if (!got) {
            close(c);
            return;
        }
        if (*got == 0) {
            break;
        }
        taken += *got;
        std::string_view bytes(buffer, *got);
        std::string kept;
        if (c.settings_ack) {
            c.settings_ack->pass(bytes, kept);
            bytes = kept;
            if (!c.settings_ack->owed()) {
                c.settings_ack.reset();
            }
        }
        if (!bytes.empty() && !take_from_client(c, bytes)) {
            return;
        }
    }
    note_streams(c);
    if (c.transport_done || c.transport_reads_no_more) {
        c.inbound.clear();  // nobody left to take it
    } else if (!c.inbound.empty()) {
        const auto sent = ::send(c.inner, c.inbound.data(), c.inbound.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            c.inbound.erase(0, std::size_t(sent));
        } else if (sent < 0 && !would_block(errno)) {
            // A transport that stops reading at a stop still sends what its calls answer:
            // the connection lasts until it has closed its end.
            c.transport_reads_no_more = true;
            c.inbound.clear();
        }
    }

    // The transport's bytes towards the client.
    std::size_t given = 0;
    while (!c.transport_done && c.outbound.size() < kBuffered && given < kTurnBytes) {
        const auto got = ::recv(c.inner, buffer, sizeof buffer, 0);
        if (got < 0 && would_block(errno)) {
            break;
        }
        if (got <= 0) {
            c.transport_done = true;
            break;
        }
        if (const auto fault = c.check.from_server(std::string_view(buffer, std::size_t(got)),
                                                   Clock::now(), c.outbound)) {
            end_for(c, *fault);
            return;
        }
        given += std::size_t(got);
    }
    c.check.to_client(c.outbound);
    note_streams(c);
    if (!write_to_client(c)) {
        close(c);
        return;
    }

    if (c.transport_done) {
        if (c.outbound.empty()) {
            begin_ending(c);
            return;
        }
        // Its hang-up would wake the loop again and again while the client is slow to read the
        // rest.
        if (c.inner >= 0) {
            ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.inner, nullptr);
            release_transport(c);
        }
    }
    if (c.inbound.size() < kBuffered && c.check.reads() && c.client->holds_input()) {
        queue(c);
    }
    watch(c);
}

bool Http2Gate::write_to_client(Connection& c) {
    bool moved = false;
    while (!c.outbound.empty()) {
        const auto sent = c.client->write(c.outbound.data(), c.outbound.size());
        if (!sent) {
            return false;
        }
        if (*sent == 0) {
            break;
        }
        c.outbound.erase(0, *sent);
        moved = true;
    }
    if (c.outbound.empty()) {
        c.output_blocked_since.reset();
    } else if (moved || !c.output_blocked_since) {
        c.output_blocked_since = Clock::now();
    }
    return true;
}

void Http2Gate::displace(Connection& c) {
    // Once the transport has spoken, its client is told that no more streams go on this
    // connection, so it makes a new one rather than see it fail. The GOAWAY names the last stream
    // passed on to the transport, so its client starts again, at once, only the calls the server
    // never began. The socket gets what it takes now: a burst of newcomers must not leave as many
    // connections lingering as it displaces.
    if (c.stage == Stage::Passing) {
        c.check.farewell(std::nullopt, c.outbound);
        if (write_to_client(c) && c.outbound.empty() && c.client->end_output()) {
            // What the client sent last, dropped, so that closing does not reset what it has yet
            // to read.
            c.client->client_ended();
        }
    }
    close(c);
}

bool Http2Gate::take_from_client(Connection& c, std::string_view bytes) {
    std::size_t checked = 0;
    const auto fault = c.check.from_client(bytes, Clock::now(), c.inbound, &checked);
    if (fault) {
        end_for(c, *fault);
        return false;
    }
    c.unchecked.append(bytes.substr(checked));
    if (c.check.paused_until() && std::ranges::find(paused_, c.id) == paused_.end()) {
        paused_.push_back(c.id);
    }
    after_check(c);
    return true;
}

bool Http2Gate::go_on(Connection& c, std::optional<std::string_view> fault) {
    if (fault) {
        end_for(c, *fault);
        return false;
    }
    if (c.check.paused_until() && std::ranges::find(paused_, c.id) == paused_.end()) {
        paused_.push_back(c.id);
    }
    // The client's bytes read while a stream waited, now that it no longer does.
    if (c.check.reads() && !c.unchecked.empty() &&
        !take_from_client(c, std::exchange(c.unchecked, {}))) {
        return false;
    }
    after_check(c);
    queue(c);
    return true;
}

void Http2Gate::after_check(Connection& c) {
    c.check.to_client(c.outbound);
    if (const auto refusal = c.check.take_refusal()) {
        note_refused(*refusal);
    }
}

void Http2Gate::let_through(Clock::time_point now) {
    for (const auto owner : streams_->let_through(now)) {
        if (auto* c = find(owner)) {
            go_on(*c, c->check.resume(now, c->inbound));
        }
    }
}

void Http2Gate::note_streams(Connection& c) {
    note_finished(c, Clock::now());
    const bool open = c.check.open_streams() > 0;
    // A call opened and finished within one turn still made the connection a used one.
    if (!c.in_use && (open || (!c.ever_used && c.check.stream_opened()))) {
        c.in_use = c.ever_used = true;
        roster_.streams_opened(c.id);
    }
    if (c.carried_token != c.check.carried_token()) {
        c.carried_token = !c.carried_token;
        roster_.carries_token(c.id, c.carried_token);
    }
    if (c.in_use && !open) {
        c.in_use = false;
        roster_.streams_closed(c.id, Clock::now());
    }
}

void Http2Gate::begin_ending(Connection& c) {
    c.stage = Stage::Ending;
    --unflushed_;
    if (c.inner >= 0) {
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.inner, nullptr);
        release_transport(c);
    }
    c.inbound.clear();
    endings_.push_back({.id = c.id, .at = Clock::now() + settings_.times.ending});
    ending_turn(c);
}

void Http2Gate::ending_turn(Connection& c) {
    if (!write_to_client(c)) {
        close(c);
        return;
    }
    // What the client still sends is dropped all along, also while its last bytes wait to go out:
    // a client that writes before it reads would otherwise stay blocked on a socket nobody reads,
    // never come to its GOAWAY, and be reset at the deadline, GOAWAY and all. Over TLS a write
    // that waits for the client's bytes reads them itself.
    const bool client_done = !c.client->wants_readable() && c.client->client_ended();
    if (c.outbound.empty() && c.client->end_output() && client_done) {
        close(c);
        return;
    }
    watch(c);
}

void Http2Gate::end_for(Connection& c, std::optional<std::string_view> reason) {
    if (c.dead) {
        return;
    }
    if (reason) {
        c.ended_for_reason = true;
        note_cut_off(*reason);
        flooded_.flooded(c.peer, Clock::now());
        standing_.fault(c.party, c.peer.address_key(), Clock::now());
    }
    if (c.stage != Stage::Passing) {
        close(c);
        return;
    }
    c.check.farewell(reason, c.outbound);
    // Its streams and its place go at once; only its last bytes linger, until the ending deadline.
    c.open_at_close = c.check.open_streams();
    c.check.closed();
    roster_.leave(c.id);
    c.unchecked.clear();
    begin_ending(c);
}

void Http2Gate::note_finished(Connection& c, Clock::time_point now) {
    const auto open = c.check.open_streams();
    const auto workstation = c.seat->workstation(now);
    if (workstation) {
        c.party = workstation->subject;
    }
    // Only calls that run, or ended, while its party's token stands count for the party: its
    // address is known while they run, however long (told once a tick while they do), and a while
    // after the last ended.
    const bool ended = open < std::exchange(c.open_streams, open);
    if (workstation && !c.ended_for_reason &&
        (ended || (open > 0 && now - c.told_standing >= kTickEvery))) {
        standing_.in_call(c.party, c.peer.address_key(), now);
        c.told_standing = now;
    }
}

void Http2Gate::reread_parties(Clock::time_point now) {
    if (!settings_.parties) {
        return;
    }
    // Asked once each for all the connections that carry their tokens.
    std::unordered_map<const Allowance*, bool> holds;
    std::vector<std::string> withdrawn;
    for (auto& [id, c] : connections_) {
        for (auto& carried : c->seat->carried) {
            if (carried.until != Clock::time_point::max()) {
                continue;
            }
            const auto [found, first] = holds.try_emplace(carried.workstation.get(), true);
            if (first) {
                found->second = settings_.parties(carried.workstation->subject);
                if (!found->second) {
                    withdrawn.push_back(carried.workstation->subject);
                }
            }
            if (!found->second) {
                // Its streams are its address's from the next look at them.
                carried.until = now;
            }
        }
    }
    for (const auto& subject : withdrawn) {
        streams_->tokens().forget(subject);
        standing_.withdrawn(subject);
    }
}

void Http2Gate::resume_paused(Clock::time_point now) {
    if (paused_.empty()) {
        return;
    }
    std::vector<std::uint64_t> paused;
    paused.swap(paused_);
    for (const auto id : paused) {
        auto* c = find(id);
        if (c == nullptr || !c->check.paused_until()) {
            continue;
        }
        if (!c->check.resume_reading(now)) {
            paused_.push_back(id);
            continue;
        }
        go_on(*c, c->check.paced() ? c->check.resume(now, c->inbound) : std::nullopt);
    }
}

std::optional<int> Http2Gate::paused_timeout(Clock::time_point now) const {
    std::optional<int> timeout;
    for (const auto id : paused_) {
        const auto found = connections_.find(id);
        if (found == connections_.end() || !found->second->check.paused_until()) {
            continue;
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
            *found->second->check.paused_until() - now);
        timeout = std::min(timeout.value_or(int(wait.count())), int(wait.count()));
    }
    return timeout;
}

void Http2Gate::queue(Connection& c) {
    if (!c.queued) {
        c.queued = true;
        ready_.push_back(c.id);
    }
}

void Http2Gate::serve_ready() {
    std::vector<std::uint64_t> ready;
    ready.swap(ready_);
    for (const auto id : ready) {
        auto* connection = find(id);
        if (connection == nullptr) {
            continue;
        }
        connection->queued = false;
        if (connection->served_in == round_) {
            // Its turn of this round is spent; it comes first in the next.
            queue(*connection);
            continue;
        }
        serve(*connection);
    }
}

void Http2Gate::watch(Connection& c) {
    std::uint32_t client = 0;
    std::uint32_t inner = 0;
    switch (c.stage) {
        case Stage::Awaiting:
            client = EPOLLRDHUP;
            break;
        case Stage::Handshake:  // its socket is the handshake worker's
            return;
        case Stage::Ending:
            if (!c.client->input_ended()) {
                client |= EPOLLIN;
            }
            if (c.client->wants_writable() || !c.outbound.empty()) {
                client |= EPOLLOUT;
            }
            break;
        case Stage::Passing:
            // A connection whose stream waits for a token is read no further meanwhile.
            if (c.check.reads() && (c.inbound.size() < kBuffered || c.client->wants_readable())) {
                client |= EPOLLIN;
            }
            if (!c.outbound.empty() || c.client->wants_writable()) {
                client |= EPOLLOUT;
            }
            if (!c.transport_done && c.outbound.size() < kBuffered) {
                inner |= EPOLLIN;
            }
            if (!c.inbound.empty()) {
                inner |= EPOLLOUT;
            }
            break;
    }
    auto update = [this](int fd, std::uint32_t& watched, std::uint32_t wanted, std::uint64_t key) {
        if (fd < 0 || watched == (wanted | 0x8000'0000u)) {
            return;
        }
        epoll_event event{.events = wanted, .data = {.u64 = key}};
        const int op = watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
        ::epoll_ctl(epoll_fd_, op, fd, &event);
        watched = wanted | 0x8000'0000u;
    };
    update(c.client->fd(), c.watched_client, client, c.id << 1);
    update(c.inner, c.watched_inner, inner, (c.id << 1) | 1);
}

void Http2Gate::close(Connection& c) {
    if (c.dead) {
        return;
    }
    c.dead = true;
    c.open_at_close = std::max(c.open_at_close, c.check.open_streams());
    c.check.closed();
    roster_.leave(c.id);
    if (c.stage == Stage::Passing) {
        --unflushed_;
    }
    if (c.client) {
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.client->fd(), nullptr);
    } else {
        handshakes_->drop(c.id);
    }
    if (c.inner >= 0) {
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.inner, nullptr);
    }
    closed_.push_back(c.id);
}

void Http2Gate::tick(Clock::time_point now) {
    const auto expired = roster_.expired(now);
    for (const auto id : expired) {
        if (auto* connection = find(id)) {
            end_for(*connection, std::nullopt);
        }
    }
    expire(endings_, now, Stage::Ending);
    end_unread(now);
    note_waiting_closed(turns_.expired(now));
    flooded_.forget_whole(now);
    reread_parties(now);
    look_at_streams(now);
    streams_->forget_idle(now);
    if (!expired.empty() || peak_ >= roster_.size() + kManyClosed) {
        MemoryReturn::note_shed(now);
        peak_ = roster_.size();
    }
}

void Http2Gate::end_unread(Clock::time_point now) {
    for (auto& [id, connection] : connections_) {
        // The socket tells it is writable again only once much of its buffer is free: a client
        // taking what is queued there, a little at a time, is reading all the same.
        int unsent = 0;
        if (connection->output_blocked_since &&
            ::ioctl(connection->client->fd(), SIOCOUTQ, &unsent) == 0 &&
            unsent < std::exchange(connection->unsent, unsent)) {
            connection->output_blocked_since = now;
        }
        if (!connection->dead && connection->output_blocked_since &&
            now - *connection->output_blocked_since >= settings_.frames.stall_limit) {
            end_for(*connection, "answers held back by a client that reads none of them");
        }
    }
}

void Http2Gate::expire(std::deque<Deadline>& deadlines, Clock::time_point now, Stage stage) {
    while (!deadlines.empty() && deadlines.front().at <= now) {
        auto* connection = find(deadlines.front().id);
        deadlines.pop_front();
        if (connection != nullptr && connection->stage == stage) {
            // What came since the last turn, dropped: a client that has stopped sending is not
            // reset by the close.
            connection->client->client_ended();
            close(*connection);
        }
    }
}

void Http2Gate::look_at_streams(Clock::time_point now) {
    for (auto& [id, connection] : connections_) {
        look_at(*connection, now);
    }
}

void Http2Gate::look_at(Connection& c, Clock::time_point now) {
    // One already ending has said why; its check would only say it again, and closing it at once
    // would reset it before its client has read the GOAWAY.
    if (c.dead || c.stage == Stage::Ending) {
        return;
    }
    const bool read = c.check.reads();
    const auto before = c.inbound.size();
    const auto fault = c.check.due(now, c.inbound);
    note_streams(c);
    if (fault || read != c.check.reads() || before != c.inbound.size() ||
        c.check.has_for_client()) {
        go_on(c, fault);
    }
}

void Http2Gate::note_refused(std::string_view reason) {
    ++refused_;
    const auto now = Clock::now();
    if (last_refusal_warning_ != Clock::time_point{} &&
        now - last_refusal_warning_ < kWarningEvery) {
        return;
    }
    log::warn(kTarget, "a client's stream was refused",
              {{"reason", std::string(reason)}, {"streams_refused", std::to_string(refused_)}});
    refused_ = 0;
    last_refusal_warning_ = now;
}

void Http2Gate::note_cut_off(std::string_view reason) {
    ++cut_off_;
    const auto now = Clock::now();
    MemoryReturn::note_shed(now);
    if (last_warning_ != Clock::time_point{} && now - last_warning_ < kWarningEvery) {
        return;
    }
    log::warn(kTarget, "a client's connection was closed for flooding the server",
              {{"reason", std::string(reason)}, {"connections_closed", std::to_string(cut_off_)}});
    cut_off_ = 0;
    last_warning_ = now;
}

}  // namespace velmarin::server
