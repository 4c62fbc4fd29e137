#include "infra/admin/server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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
// A client that stops reading cannot hold a thread for ever.
constexpr std::chrono::seconds kSendTimeout{30};
// What the waiting connections may hold in their buffers together; past it the oldest go.
constexpr std::size_t kWaitingBytes = 8 << 20;
// Connections taken from the backlog in one round, so reading the others is not put off.
constexpr int kAcceptsPerRound = 64;
// With no descriptor left and none to free, accepting rests this long instead of spinning.
constexpr std::chrono::milliseconds kAcceptRest{100};
// Once accepting has ended, how often the reader looks whether the threads are done.
constexpr std::chrono::milliseconds kFinishingLook{200};
// How long after a stop the connections already accepted may still be answered.
constexpr std::chrono::seconds kStopGrace{2};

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

bool out_of_descriptors(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void set_blocking(int fd, bool blocking) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
    }
}

std::optional<PeerAddress> peer_of(int fd) {
    PeerAddress address;
    address.length = sizeof address.storage;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address.storage), &address.length) != 0) {
        return std::nullopt;
    }
    return address;
}

std::string peer_field(const std::optional<PeerAddress>& peer) {
    return peer ? address_text(*peer) : std::string("unknown");
}

// The answer to bytes that make no request to act on.
AdminResponse refusal_reply(const HeadError& error) {
    switch (error.kind) {
        case HeadError::Kind::TransferCoding:
            return text_response(411,
                                 "send the body with a content-length, not a transfer-encoding\n");
        case HeadError::Kind::BadLength:
            return text_response(400, "a request needs one content-length, a number of bytes\n");
        case HeadError::Kind::BodyTooLong:
            return text_response(
                413, "a request body may be at most " + std::to_string(kBodyLimit) + " bytes\n");
        case HeadError::Kind::BodyCutShort:
            return text_response(400, "the request body ended before its content-length\n");
        case HeadError::Kind::FoldedLine:
            return text_response(400, "a header line may not begin with a space or a tab\n");
        case HeadError::Kind::ClosedEarly:
        case HeadError::Kind::TooLong:
            break;
    }
    return text_response(431, "that request head is too long\n");
}

// Answered sockets on their way back from the threads to the reader, and the reader's wake-up.
class Inbox {
  public:
    explicit Inbox(Socket wake) : wake_(std::move(wake)) {}

    int wake_fd() const { return wake_.fd(); }
    void wake() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_.fd(), &one, sizeof one);
    }
    // Once the reader has gone, a socket handed back is simply closed.
    void put(Socket socket) {
        {
            std::lock_guard lock(mutex_);
            if (!open_) {
                return;
            }
            sockets_.push_back(std::move(socket));
        }
        wake();
    }
    std::vector<Socket> take() {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(wake_.fd(), &count, sizeof count);
        std::lock_guard lock(mutex_);
        return std::exchange(sockets_, {});
    }
    bool empty() const {
        std::lock_guard lock(mutex_);
        return sockets_.empty();
    }
    void shut() {
        std::lock_guard lock(mutex_);
        open_ = false;
        sockets_.clear();
    }

  private:
    Socket wake_;
    mutable std::mutex mutex_;
    std::vector<Socket> sockets_;
    bool open_ = true;
};

// A connection that holds no thread: still sending its request, or lingering after its reply.
struct Waiting {
    Socket socket;
    std::optional<PeerAddress> peer;
    Clock::time_point deadline;
    bool lingering = false;
    RequestAssembly assembly;
    std::size_t dropped = 0;
};

// Reads every waiting connection in one poll loop and hands each complete request to a thread.
// Connections are kept in the order they came, so the oldest is the first to go when too many
// wait.
class Reader {
  public:
    Reader(std::shared_ptr<Inbox> inbox, std::shared_ptr<AdminWorkers> workers)
        : inbox_(std::move(inbox)), workers_(std::move(workers)) {}

    // One wait and what arrived during it; `listener` is -1 once accepting has ended. Answers the
    // accept error that ends the listener.
    std::expected<void, std::string> round(int listener);
    // Nothing waits, nothing is being answered and nothing is on its way back.
    bool done() const { return waiting_.empty() && workers_->in_hand() == 0 && inbox_->empty(); }
    // Closes every connection still sending its request or lingering.
    void close_waiting() { waiting_.clear(); }

  private:
    std::optional<std::string> accept_from(int listener);
    void read_from(std::list<Waiting>::iterator at);
    void hand_over(std::list<Waiting>::iterator at, std::expected<AdminRequest, HeadError> read);
    void keep_within_limits();
    int wait_ms(bool accepting) const;

    std::shared_ptr<Inbox> inbox_;
    std::shared_ptr<AdminWorkers> workers_;
    std::list<Waiting> waiting_;
    Clock::time_point resting_until_{};
    OncePer descriptor_warning_{std::chrono::minutes(1)};
};

int Reader::wait_ms(bool accepting) const {
    const auto now = Clock::now();
    auto until = Clock::time_point::max();
    for (const auto& waiting : waiting_) {
        until = std::min(until, waiting.deadline);
    }
    if (accepting && resting_until_ > now) {
        until = std::min(until, resting_until_);
    }
    if (!accepting) {
        until = std::min(until, now + kFinishingLook);
    }
    if (until == Clock::time_point::max()) {
        return -1;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    return int(std::clamp<long>(left.count(), 0, 60'000));
}

std::expected<void, std::string> Reader::round(int listener) {
    const bool accepting = listener >= 0;
    const bool resting = accepting && Clock::now() < resting_until_;
    std::vector<pollfd> waits;
    waits.reserve(waiting_.size() + 2);
    waits.push_back(pollfd{.fd = inbox_->wake_fd(), .events = POLLIN, .revents = 0});
    waits.push_back(
        pollfd{.fd = accepting && !resting ? listener : -1, .events = POLLIN, .revents = 0});
    std::vector<std::list<Waiting>::iterator> polled;
    polled.reserve(waiting_.size());
    for (auto at = waiting_.begin(); at != waiting_.end(); ++at) {
        waits.push_back(pollfd{.fd = at->socket.fd(), .events = POLLIN, .revents = 0});
        polled.push_back(at);
    }
    if (::poll(waits.data(), waits.size(), wait_ms(accepting)) < 0) {
        if (errno == EINTR) {
            return {};
        }
        return std::unexpected(system_error());
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
        if (waits[i + 2].revents != 0) {
            read_from(polled[i]);
        }
    }
    if (waits[0].revents != 0) {
        for (auto& socket : inbox_->take()) {
            set_blocking(socket.fd(), false);
            waiting_.push_back(Waiting{.socket = std::move(socket),
                                       .peer = std::nullopt,
                                       .deadline = Clock::now() + kLingerTime,
                                       .lingering = true,
                                       .assembly = {},
                                       .dropped = 0});
        }
    }
    if (waits[1].revents != 0) {
        if (auto failed = accept_from(listener)) {
            return std::unexpected(*failed);
        }
    }
    const auto now = Clock::now();
    // A request not in by its deadline is dropped without a word; a lingering close ends.
    std::erase_if(waiting_, [now](const Waiting& waiting) { return waiting.deadline <= now; });
    keep_within_limits();
    return {};
}

std::optional<std::string> Reader::accept_from(int listener) {
    for (int i = 0; i < kAcceptsPerRound; ++i) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                return std::nullopt;
            }
            if (passing_accept_error(error)) {
                continue;
            }
            if (out_of_descriptors(error)) {
                // The oldest waiting connection makes room for the new one.
                if (!waiting_.empty()) {
                    waiting_.pop_front();
                    continue;
                }
                if (descriptor_warning_.allow()) {
                    domain::log::warn(kTarget,
                                      "the admin surface cannot take a connection now. This is "
                                      "the only line written for a minute, however many there "
                                      "are.",
                                      {{"error", std::strerror(error)}});
                }
                resting_until_ = Clock::now() + kAcceptRest;
                return std::nullopt;
            }
            return std::strerror(error);
        }
        waiting_.push_back(Waiting{.socket = Socket(fd),
                                   .peer = peer_of(fd),
                                   .deadline = Clock::now() + kRequestDeadline,
                                   .lingering = false,
                                   .assembly = {},
                                   .dropped = 0});
        keep_within_limits();
    }
    return std::nullopt;
}

void Reader::read_from(std::list<Waiting>::iterator at) {
    std::array<char, kReadSize> area;
    auto n = ::recv(at->socket.fd(), area.data(), area.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return;
    }
    if (at->lingering) {
        if (n > 0 && (at->dropped += std::size_t(n)) < kLingerBytes) {
            return;
        }
        waiting_.erase(at);
        return;
    }
    if (n < 0) {
        domain::log::debug(kTarget, "admin connection ended",
                           {{"peer", peer_field(at->peer)}, {"error", std::strerror(errno)}});
        waiting_.erase(at);
        return;
    }
    if (n == 0) {
        // A stream that ends inside the head is closed without a word; one that ends inside the
        // body is refused, never acted on.
        if (auto ended = at->assembly.end_of_stream(); ended.kind != HeadError::Kind::ClosedEarly) {
            hand_over(at, std::unexpected(ended));
        } else {
            waiting_.erase(at);
        }
        return;
    }
    switch (at->assembly.add(std::string_view(area.data(), std::size_t(n)))) {
        case RequestAssembly::State::Complete:
            hand_over(at, at->assembly.take());
            return;
        case RequestAssembly::State::Refused:
            hand_over(at, std::unexpected(at->assembly.refusal()));
            return;
        case RequestAssembly::State::NeedMore:
            return;
    }
}

void Reader::hand_over(std::list<Waiting>::iterator at,
                       std::expected<AdminRequest, HeadError> read) {
    workers_->hand_over(
        ReadConnection{.socket = std::move(at->socket), .peer = at->peer, .read = std::move(read)});
    waiting_.erase(at);
}

void Reader::keep_within_limits() {
    while (waiting_.size() > kMaxWaiting) {
        waiting_.pop_front();
    }
    std::size_t held = 0;
    for (const auto& waiting : waiting_) {
        held += waiting.assembly.held();
    }
    while (held > kWaitingBytes && !waiting_.empty()) {
        held -= waiting_.front().assembly.held();
        waiting_.pop_front();
    }
}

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

bool serve_admin_connection(ReadConnection& connection, const AdminSurface& surface) {
    const int fd = connection.socket.fd();
    set_blocking(fd, true);
    timeval send_timeout{.tv_sec = kSendTimeout.count(), .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);

    std::expected<void, std::string> written;
    if (connection.read) {
        auto reply = route_admin_request(connection.peer, *connection.read, surface);
        written = write_admin_response(fd, reply, connection.read->method != "HEAD");
    } else {
        written = write_admin_response(fd, refusal_reply(connection.read.error()));
    }
    if (!written) {
        domain::log::debug(kTarget, "admin connection ended",
                           {{"peer", peer_field(connection.peer)}, {"error", written.error()}});
        return false;
    }
    return true;
}

std::expected<void, std::string> serve_admin_surface(AdminListener listener,
                                                     std::shared_ptr<const AdminSurface> surface,
                                                     std::stop_token stop) {
    Socket wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) {
        return std::unexpected(system_error());
    }
    auto inbox = std::make_shared<Inbox>(std::move(wake));
    auto workers = std::make_shared<AdminWorkers>(
        std::move(surface), [inbox](Socket socket) { inbox->put(std::move(socket)); });
    workers->start_kept_threads();
    auto reader = std::make_shared<Reader>(inbox, workers);
    // Each round takes what the backlog holds and no more.
    set_blocking(listener.fd(), false);

    std::expected<void, std::string> result;
    {
        std::stop_callback on_stop(stop, [inbox] { inbox->wake(); });
        while (!stop.stop_requested()) {
            if (auto round = reader->round(listener.fd()); !round) {
                result = std::unexpected(round.error());
                break;
            }
        }
    }
    if (!result) {
        domain::log::warn(kTarget, "admin listener stopped accepting", {{"error", result.error()}});
    }
    // Accepting ends here. What was accepted gets a short while to be answered; then what is
    // left is closed, and every thread of the surface has ended before this returns, so none of
    // them is still at work while the process takes down what they use.
    { auto closed = std::move(listener); }
    const auto grace_ends = Clock::now() + kStopGrace;
    while (!reader->done() && Clock::now() < grace_ends) {
        if (!reader->round(-1)) {
            break;
        }
    }
    reader->close_waiting();
    workers->end();
    inbox->shut();
    return result;
}

}  // namespace velmarin::infra::admin
