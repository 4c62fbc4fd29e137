#include "server/front_door/http2_gate.hpp"

#include <grpcpp/server_posix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "domain/log.hpp"
#include "services/connection_peers.hpp"

namespace velmarin::server {

namespace {

namespace log = domain::log;
constexpr std::string_view kTarget = "velmarin_server";

using Clock = std::chrono::steady_clock;

// What waits in either direction before the gate stops reading from the side that sends.
constexpr std::size_t kBuffered = 64 * 1024;
// A client that has not finished its TLS handshake by then is dropped, so half-open connections
// cannot pile up.
constexpr std::chrono::seconds kHandshakeLimit{20};
constexpr std::chrono::minutes kWarningEvery{1};
constexpr std::uint64_t kWakeId = 0;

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

}  // namespace

struct Http2Gate::Connection {
    Connection(std::uint64_t id, int client, const SocketAddress& peer, FrameLimits limits,
               std::shared_ptr<ResetAllowance> resets)
        : id(id), client(client), peer(peer), check(limits, std::move(resets)) {}
    ~Connection() {
        if (ssl != nullptr) {
            SSL_free(ssl);
        }
        ::close(client);
        drop_inner();
    }

    void drop_inner() {
        if (inner >= 0) {
            services::ConnectionPeers::forget(transport_fd, peer_ticket);
            ::close(inner);
            inner = -1;
        }
    }

    std::uint64_t id;
    int client;
    SocketAddress peer;
    FrameCheck check;
    SSL* ssl = nullptr;
    bool handshaking = false;
    Clock::time_point accepted = Clock::now();
    // Our end of the socket pair, and the transport's, once handed over.
    int inner = -1;
    int transport_fd = -1;
    std::uint64_t peer_ticket = 0;
    // The TLS layer's last wish: to read, or to write, before it can go on.
    bool tls_wants_read = false;
    bool tls_wants_write = false;
    bool transport_done = false;
    // The transport takes nothing more from the client (it stopped reading) but may still be
    // writing the answers of calls under way, which go on to the client.
    bool transport_reads_no_more = false;
    // Handed over once descriptors for the socket pair are free again.
    bool awaiting_transport = false;
    bool dead = false;
    std::string inbound;   // checked, for the transport
    std::string outbound;  // the transport's, for the client
    std::uint32_t watched_client = 0;
    std::uint32_t watched_inner = 0;
};

Http2Gate::Http2Gate(grpc::Server& server, std::shared_ptr<ssl_ctx_st> tls, FrameLimits limits)
    : server_(server), tls_(std::move(tls)), limits_(limits) {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_fd_ < 0 || wake_fd_ < 0) {
        const int error = errno;
        ::close(epoll_fd_);
        ::close(wake_fd_);
        throw std::system_error(error, std::system_category(), "the connection relay");
    }
    epoll_event wake{.events = EPOLLIN, .data = {.u64 = kWakeId}};
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake);
    thread_ = std::thread([this] { run(); });
}

Http2Gate::~Http2Gate() {
    stopping_ = true;
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
    connections_.clear();
    for (auto& [fd, peer] : waiting_) {
        ::close(fd);
    }
    ::close(epoll_fd_);
    ::close(wake_fd_);
}

void Http2Gate::take(int fd, const SocketAddress& peer) {
    {
        std::lock_guard lock(waiting_mutex_);
        waiting_.emplace_back(fd, peer);
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
}

void Http2Gate::refuse_new() {
    refusing_ = true;
}

void Http2Gate::wait_flushed() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (open_ > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Http2Gate::run() {
    // The TLS library writes to the client's socket itself, without MSG_NOSIGNAL: a client gone
    // must fail that write, not raise SIGPIPE in whatever process holds the relay.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::array<epoll_event, 256> events{};
    while (!stopping_) {
        // Waiting for descriptors is retried often; otherwise the loop wakes for its chores.
        const int timeout = awaiting_.empty() ? 1000 : 100;
        const int ready = ::epoll_wait(epoll_fd_, events.data(), int(events.size()), timeout);
        for (int i = 0; i < ready; ++i) {
            const auto& event = events[std::size_t(i)];
            if (event.data.u64 == kWakeId) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto got = ::read(wake_fd_, &count, sizeof count);
                take_waiting();
                continue;
            }
            const auto found = connections_.find(event.data.u64 >> 1);
            if (found == connections_.end() || found->second->dead) {
                continue;
            }
            auto& connection = *found->second;
            if (connection.awaiting_transport) {
                // Only its end is watched meanwhile: a client gone frees its descriptor.
                if ((event.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
                    close(connection);
                }
                continue;
            }
            pump(connection);
        }
        retry_awaiting();
        close_stale_handshakes();
        forget_whole_allowances();
        for (const auto id : closed_) {
            connections_.erase(id);
        }
        closed_.clear();
        open_ = connections_.size();
    }
}

void Http2Gate::retry_awaiting() {
    while (!awaiting_.empty()) {
        const auto found = connections_.find(awaiting_.front());
        if (found == connections_.end() || found->second->dead) {
            awaiting_.pop_front();
            continue;
        }
        auto& connection = *found->second;
        if (!hand_over(connection)) {
            return;
        }
        awaiting_.pop_front();
        if (!connection.dead) {
            pump(connection);
        }
    }
}

void Http2Gate::take_waiting() {
    std::vector<std::pair<int, SocketAddress>> taken;
    {
        std::lock_guard lock(waiting_mutex_);
        taken.swap(waiting_);
    }
    for (auto& [fd, peer] : taken) {
        if (refusing_) {
            ::close(fd);
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const auto id = next_id_++;
        auto connection = std::make_unique<Connection>(id, fd, peer, limits_, allowance_of(peer));
        auto& taken_connection = *connection;
        connections_.emplace(id, std::move(connection));
        if (tls_) {
            taken_connection.ssl = SSL_new(tls_.get());
            if (taken_connection.ssl == nullptr || SSL_set_fd(taken_connection.ssl, fd) != 1) {
                ERR_clear_error();
                close(taken_connection);
                continue;
            }
            SSL_set_accept_state(taken_connection.ssl);
            taken_connection.handshaking = true;
        } else if (!hand_over(taken_connection)) {
            continue;
        }
        if (!taken_connection.dead) {
            pump(taken_connection);
        }
    }
}

bool Http2Gate::hand_over(Connection& connection) {
    if (refusing_) {
        close(connection);
        return true;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
        if (!out_of_descriptors(errno)) {
            close(connection);
            return true;
        }
        // Out of descriptors for a moment: the connection waits, as the accept loop does, and
        // is handed over once some are free.
        if (!connection.awaiting_transport) {
            connection.awaiting_transport = true;
            awaiting_.push_back(connection.id);
        }
        watch(connection);
        return false;
    }
    connection.awaiting_transport = false;
    connection.inner = pair[0];
    connection.transport_fd = pair[1];
    connection.peer_ticket =
        services::ConnectionPeers::note(pair[1], transport_peer(connection.peer));
    grpc::AddInsecureChannelFromFd(&server_, pair[1]);
    return true;
}

void Http2Gate::pump(Connection& c) {
    char buffer[16 * 1024];
    bool progress = true;
    while (progress && !c.dead) {
        progress = false;
        if (c.handshaking) {
            const int result = SSL_do_handshake(c.ssl);
            if (result != 1) {
                const int error = SSL_get_error(c.ssl, result);
                ERR_clear_error();
                if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                    close(c);
                    return;
                }
                c.tls_wants_read = error == SSL_ERROR_WANT_READ;
                c.tls_wants_write = error == SSL_ERROR_WANT_WRITE;
                break;
            }
            c.handshaking = false;
            c.tls_wants_read = c.tls_wants_write = false;
            if (!hand_over(c)) {
                return;
            }
            progress = true;
            continue;
        }

        // The client's bytes, checked, towards the transport.
        while (c.inbound.size() < kBuffered) {
            const auto room = std::min(sizeof buffer, kBuffered - c.inbound.size());
            long got = 0;
            if (c.ssl != nullptr) {
                got = SSL_read(c.ssl, buffer, int(room));
                if (got <= 0) {
                    const int error = SSL_get_error(c.ssl, int(got));
                    ERR_clear_error();
                    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                        c.tls_wants_write = error == SSL_ERROR_WANT_WRITE;
                        break;
                    }
                    close(c);
                    return;
                }
            } else {
                got = ::recv(c.client, buffer, room, 0);
                if (got < 0 && would_block(errno)) {
                    break;
                }
                if (got <= 0) {
                    close(c);
                    return;
                }
            }
            if (const auto fault =
                    c.check.feed(std::string_view(buffer, std::size_t(got)), Clock::now())) {
                note_cut_off(*fault);
                close(c);
                return;
            }
            c.inbound.append(buffer, std::size_t(got));
            progress = true;
        }
        if (c.transport_done || c.transport_reads_no_more) {
            c.inbound.clear();  // nobody left to take it
        } else if (!c.inbound.empty()) {
            const auto sent = ::send(c.inner, c.inbound.data(), c.inbound.size(), MSG_NOSIGNAL);
            if (sent > 0) {
                c.inbound.erase(0, std::size_t(sent));
                progress = true;
            } else if (sent < 0 && !would_block(errno)) {
                // A transport that stops reading at a stop still sends what its calls answer:
                // the connection lasts until it has closed its end.
                c.transport_reads_no_more = true;
                c.inbound.clear();
            }
        }

        // The transport's bytes towards the client.
        while (!c.transport_done && c.outbound.size() < kBuffered) {
            const auto got = ::recv(c.inner, buffer, sizeof buffer, 0);
            if (got < 0 && would_block(errno)) {
                break;
            }
            if (got <= 0) {
                c.transport_done = true;
                break;
            }
            c.outbound.append(buffer, std::size_t(got));
            progress = true;
        }
        if (!c.outbound.empty()) {
            long sent = 0;
            if (c.ssl != nullptr) {
                sent = SSL_write(c.ssl, c.outbound.data(), int(c.outbound.size()));
                if (sent <= 0) {
                    const int error = SSL_get_error(c.ssl, int(sent));
                    ERR_clear_error();
                    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                        close(c);
                        return;
                    }
                    c.tls_wants_read = error == SSL_ERROR_WANT_READ;
                    sent = 0;
                }
            } else {
                sent = ::send(c.client, c.outbound.data(), c.outbound.size(), MSG_NOSIGNAL);
                if (sent < 0 && !would_block(errno)) {
                    close(c);
                    return;
                }
            }
            if (sent > 0) {
                c.outbound.erase(0, std::size_t(sent));
                c.tls_wants_read = false;
                progress = true;
            }
        }
        if (c.transport_done && c.outbound.empty()) {
            close(c);
            return;
        }
        if (c.transport_done && c.inner >= 0) {
            // Its hang-up would wake the loop again and again while the client is slow to read
            // the rest.
            ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.inner, nullptr);
            c.drop_inner();
        }
    }
    watch(c);
}

void Http2Gate::watch(Connection& c) {
    std::uint32_t client = 0;
    std::uint32_t inner = 0;
    if (c.awaiting_transport) {
        client = EPOLLRDHUP;
    } else if (c.handshaking) {
        client = c.tls_wants_write ? EPOLLOUT : EPOLLIN;
    } else {
        if (c.inbound.size() < kBuffered || c.tls_wants_read) {
            client |= EPOLLIN;
        }
        if (!c.outbound.empty() || c.tls_wants_write) {
            client |= EPOLLOUT;
        }
        if (!c.transport_done && c.outbound.size() < kBuffered) {
            inner |= EPOLLIN;
        }
        if (!c.inbound.empty()) {
            inner |= EPOLLOUT;
        }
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
    update(c.client, c.watched_client, client, c.id << 1);
    update(c.inner, c.watched_inner, inner, (c.id << 1) | 1);
}

void Http2Gate::close(Connection& c) {
    if (c.dead) {
        return;
    }
    c.dead = true;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.client, nullptr);
    if (c.inner >= 0) {
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.inner, nullptr);
    }
    closed_.push_back(c.id);
}

void Http2Gate::close_stale_handshakes() {
    const auto now = Clock::now();
    for (auto& [id, connection] : connections_) {
        if (connection->handshaking && now - connection->accepted > kHandshakeLimit) {
            close(*connection);
        }
    }
}

std::shared_ptr<ResetAllowance> Http2Gate::allowance_of(const SocketAddress& peer) {
    auto& allowance = allowances_[peer.ip_text()];
    if (!allowance) {
        allowance = std::make_shared<ResetAllowance>(limits_, Clock::now());
    }
    return allowance;
}

void Http2Gate::forget_whole_allowances() {
    const auto now = Clock::now();
    std::erase_if(allowances_, [now](const auto& entry) {
        return entry.second.use_count() == 1 && entry.second->whole(now);
    });
}

void Http2Gate::note_cut_off(std::string_view reason) {
    ++cut_off_;
    const auto now = Clock::now();
    if (last_warning_ != Clock::time_point{} && now - last_warning_ < kWarningEvery) {
        return;
    }
    log::warn(kTarget, "a client's connection was closed for flooding the server",
              {{"reason", std::string(reason)}, {"connections_closed", std::to_string(cut_off_)}});
    cut_off_ = 0;
    last_warning_ = now;
}

}  // namespace velmarin::server
