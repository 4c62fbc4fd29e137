#include "infra/admin/server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "app/sync/panic_report.hpp"
#include "domain/log.hpp"
#include "infra/admin/replies.hpp"
#include "infra/admin/router.hpp"

namespace velmarin::infra::admin {

namespace {

constexpr std::string_view kTarget = "velmarin_infra::admin";
using Clock = std::chrono::steady_clock;

// After the reply, what the client still sends is read and dropped for this long at most, so
// the kernel does not answer unread bytes with a reset that could swallow the reply.
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerBytes = 64 * 1024;
// A client that stops reading cannot hold a connection thread for ever.
constexpr std::chrono::seconds kSendTimeout{30};
// How long the stopped listener waits for its connections to finish their replies.
constexpr std::chrono::seconds kConnectionsAtStop{5};

std::string system_error() {
    return std::strerror(errno);
}

// Errors accept reports for one connection that failed before it was handed over; the listener
// itself is fine.
bool passing_accept_error(int error) {
    switch (error) {
        case EINTR:
        case EAGAIN:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

void linger_and_close(int fd, const std::stop_token& stop) {
    auto deadline = Clock::now() + kLingerTime;
    std::size_t dropped = 0;
    std::array<char, kReadSize> area;
    while (dropped < kLingerBytes && !stop.stop_requested()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd poll_fd{.fd = fd, .events = POLLIN, .revents = 0};
        int n = ::poll(&poll_fd, 1, int(std::min<long>(left.count(), 200)));
        if (n < 0 && errno != EINTR) {
            break;
        }
        if (n <= 0) {
            continue;
        }
        auto got = ::recv(fd, area.data(), area.size(), 0);
        if (got <= 0 && !(got < 0 && errno == EINTR)) {
            break;
        }
        if (got > 0) {
            dropped += std::size_t(got);
        }
    }
    ::close(fd);
}

struct Connections {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::size_t active = 0;
};

}  // namespace

std::expected<AdminListener, std::string> AdminListener::bind(const PeerAddress& address) {
    int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::unexpected(system_error());
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // IPV6_V6ONLY stays at the system's default, as on the main listener: [::] then answers IPv4
    // clients too on Linux, and an IPv4-mapped address such as [::ffff:127.0.0.1] can be bound.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        auto error = system_error();
        ::close(fd);
        return std::unexpected(error);
    }
    PeerAddress local;
    local.length = sizeof local.storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local.storage), &local.length) != 0) {
        auto error = system_error();
        ::close(fd);
        return std::unexpected(error);
    }
    return AdminListener(fd, local);
}

AdminListener::AdminListener(AdminListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), local_(other.local_) {}

AdminListener& AdminListener::operator=(AdminListener&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        local_ = other.local_;
    }
    return *this;
}

AdminListener::~AdminListener() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void serve_admin_connection(int fd, const AdminSurface& surface, std::stop_token stop) {
    std::optional<PeerAddress> peer;
    PeerAddress address;
    address.length = sizeof address.storage;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address.storage), &address.length) == 0) {
        peer = address;
    }
    timeval send_timeout{.tv_sec = kSendTimeout.count(), .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    auto peer_field = [&] { return peer ? address_text(*peer) : std::string("unknown"); };

    auto request = read_request_head(fd, Clock::now() + kRequestDeadline, stop);
    std::expected<void, std::string> written;
    if (request) {
        auto reply = route_admin_request(peer, *request, surface);
        written = write_admin_response(fd, reply, request->method != "HEAD");
    } else if (request.error().kind == HeadError::Kind::TooLong) {
        written = write_admin_response(fd, text_response(431, "that request head is too long\n"));
    } else {
        if (request.error().kind == HeadError::Kind::Io) {
            domain::log::debug(kTarget, "admin connection ended",
                               {{"peer", peer_field()}, {"error", request.error().text}});
        }
        ::close(fd);
        return;
    }
    if (!written) {
        domain::log::debug(kTarget, "admin connection ended",
                           {{"peer", peer_field()}, {"error", written.error()}});
    }
    linger_and_close(fd, stop);
}

std::expected<void, std::string> serve_admin_surface(AdminListener listener,
                                                     std::shared_ptr<const AdminSurface> surface,
                                                     std::stop_token stop) {
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        return std::unexpected(system_error());
    }
    // Declared before the callback, so the descriptor is closed only after the callback is gone.
    struct CloseAtEnd {
        int fd;
        ~CloseAtEnd() { ::close(fd); }
    } close_wake{wake};
    std::stop_callback on_stop(stop, [wake] {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    });
    auto connections = std::make_shared<Connections>();

    std::expected<void, std::string> result;
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(connections->mutex);
            if (!connections->changed.wait(lock, stop,
                                           [&] { return connections->active < kMaxConnections; })) {
                break;
            }
        }
        std::array<pollfd, 2> waits{pollfd{.fd = listener.fd(), .events = POLLIN, .revents = 0},
                                    pollfd{.fd = wake, .events = POLLIN, .revents = 0}};
        if (::poll(waits.data(), waits.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            result = std::unexpected(system_error());
            break;
        }
        if (waits[1].revents != 0) {
            break;
        }
        int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (passing_accept_error(errno)) {
                continue;
            }
            result = std::unexpected(system_error());
            break;
        }
        {
            std::lock_guard lock(connections->mutex);
            ++connections->active;
        }
        std::thread([fd, surface, connections, stop] {
            app::run_catching_panics("admin connection",
                                     [&] { serve_admin_connection(fd, *surface, stop); });
            std::lock_guard lock(connections->mutex);
            --connections->active;
            connections->changed.notify_all();
        }).detach();
    }
    if (!result) {
        domain::log::warn(kTarget, "admin listener stopped accepting", {{"error", result.error()}});
    }
    {
        // Connections still reading give up at the stop; those writing a reply finish it.
        std::unique_lock lock(connections->mutex);
        connections->changed.wait_for(lock, kConnectionsAtStop,
                                      [&] { return connections->active == 0; });
    }
    return result;
}

}  // namespace velmarin::infra::admin
