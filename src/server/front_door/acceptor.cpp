/*
 * Accepts TCP connections on one thread and passes each to a callback. The constructor binds and
 * listens, start() launches the loop, and close() ends it by writing to an eventfd that the loop
 * polls beside the listener. Nothing reads that eventfd, so once written it stays readable and the
 * timed waits end at once too. A failed accept leads to another try, not to the end of the loop.
 */
#include "server/front_door/acceptor.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "domain/log.hpp"
#include "server/error_chain.hpp"
#include "server/front_door/silent_peer.hpp"

namespace velmarin::server {

namespace {

namespace log = domain::log;
constexpr std::string_view kTarget = "velmarin_server";

// How long the loop waits before trying again when the process is out of descriptors; the
// waiting connections stay in the system's queue meanwhile.
constexpr int kRetryMs = 100;
// How long the loop waits when the hand-off takes no more for the moment.
constexpr int kFullMs = 5;

// Chooses only the wording of the warning; the loop pauses and tries again whichever way this
// answers.
bool out_of_descriptors(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

int listening_socket(const SocketAddress& bind, SocketAddress& local) {
    sockaddr_storage storage{};
    auto length = bind.to_sockaddr(storage);
    // Non-blocking, because a connection can vanish between poll and accept4; a blocking accept
    // would then hold the thread where the wake-up cannot reach it.
    int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        throw std::system_error(errno, std::system_category());
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        int error = errno;
        ::close(fd);
        throw std::system_error(error, std::system_category());
    }
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length);
    local = SocketAddress::from_sockaddr(bound);
    return fd;
}

}  // namespace

Acceptor::Acceptor(const SocketAddress& bind) {
    try {
        listen_fd_ = listening_socket(bind, local_);
    } catch (const std::exception&) {
        rethrow_with_context("bind " + bind.to_string());
    }
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        // The destructor does not run when a constructor throws, so the listening socket is closed
        // by hand.
        int error = errno;
        ::close(listen_fd_);
        throw std::system_error(error, std::system_category(), "the listener's wake-up");
    }
}

Acceptor::~Acceptor() {
    close();
    ::close(wake_fd_);
}

void Acceptor::start(HandOff hand_off) {
    hand_off_ = std::move(hand_off);
    thread_ = std::thread([this] { run(hand_off_); });
}

void Acceptor::close() {
    // Only the first call does the work, so the destructor can follow an explicit close() without
    // closing the socket twice.
    if (closed_.exchange(true)) {
        return;
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
    // Not joinable when start() was never called. The join comes before the socket is closed, so
    // the loop never polls a descriptor number that has been given to something else.
    if (thread_.joinable()) {
        thread_.join();
    }
    ::close(listen_fd_);
    listen_fd_ = -1;
}

bool Acceptor::wait_for_close(int timeout_ms) {
    pollfd wake{wake_fd_, POLLIN, 0};
    return ::poll(&wake, 1, timeout_ms) > 0 || closed_.load();
}

void Acceptor::run(const HandOff& hand_off) {
    bool starved = false;
    while (true) {
        std::array<pollfd, 2> fds{{{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            if (wait_for_close(kRetryMs)) {
                return;
            }
            continue;
        }
        // An interrupted poll leaves both revents at zero and falls through to accept4, which
        // answers EAGAIN if nothing waits.
        if (fds[1].revents != 0 || closed_.load()) {
            return;
        }
        sockaddr_storage peer{};
        socklen_t peer_length = sizeof peer;
        int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_length,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            if (starved) {
                log::info(kTarget, "taking new connections again");
                starved = false;
            }
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            give_up_when_silent(fd);
            // The descriptor has changed hands even when the answer is false; the answer only
            // decides the pause.
            if (!hand_off(fd, SocketAddress::from_sockaddr(peer)) && wait_for_close(kFullMs)) {
                return;
            }
            continue;
        }
        const int error = errno;
        if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED) {
            continue;
        }
        if (!starved) {
            log::warn(kTarget,
                      out_of_descriptors(error)
                          ? "out of file descriptors; new connections wait until some are free"
                          : "a connection could not be taken; trying again",
                      {{"error", std::system_category().message(error)}});
            starved = true;
        }
        // A connection still queued keeps the listener readable, so without this pause poll would
        // return at once and the loop would spin.
        if (wait_for_close(kRetryMs)) {
            return;
        }
    }
}

}  // namespace velmarin::server
