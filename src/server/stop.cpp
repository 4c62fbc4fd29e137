/*
 * Waits in one poll for signals, the parent's end, a client's request or the service manager, and
 * turns the first that fires into a StopReason. Signals arrive through a pipe that StopSignals
 * owns and the handler writes to; a cancelled token arrives through an eventfd. stop_signal then
 * logs the reason, drains and cancels. Only one StopSignals may be alive at a time, because the
 * pipe's write end is shared by the whole process.
 */
#include "server/stop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <random>
#include <system_error>

#include "domain/log.hpp"
#include "domain/text_forms.hpp"

namespace velmarin::server {

namespace {

namespace log = domain::log;
constexpr std::string_view kTarget = "velmarin_server";

int signal_write_fd = -1;

// Makes only the async-signal-safe write call and restores errno, so the interrupted code does not
// see this write's error. The pipe does not block: when it is full the byte is dropped rather than
// the handler hanging.
extern "C" void on_stop_signal(int number) {
    int saved = errno;
    auto byte = static_cast<unsigned char>(number);
    [[maybe_unused]] auto written = ::write(signal_write_fd, &byte, 1);
    errno = saved;
}

bool install(int number) {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // Restarts many interrupted system calls elsewhere in the process; poll is not among them and
    // still returns EINTR.
    action.sa_flags = SA_RESTART;
    return ::sigaction(number, &action, nullptr) == 0;
}

// An eventfd that becomes readable when the token is cancelled.
class TokenFd {
  public:
    explicit TokenFd(std::stop_token token)
        : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), callback_(std::move(token), [this] {
              std::uint64_t one = 1;
              [[maybe_unused]] auto written = ::write(fd_, &one, sizeof one);
          }) {}
    ~TokenFd() { ::close(fd_); }
    int fd() const { return fd_; }

  private:
    // Declared before callback_ because members are built in this order: a token that is already
    // cancelled runs the callback inside the constructor, which needs the descriptor open.
    int fd_;
    std::stop_callback<std::function<void()>> callback_;
};

// The count must be above zero, or count - 1 wraps round.
std::size_t random_start(std::size_t count) {
    thread_local std::minstd_rand engine{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(engine);
}

}  // namespace

StopSignals::StopSignals() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    read_fd_ = fds[0];
    signal_write_fd = fds[1];
    // A failure here makes first_stop_reason see an interrupt at once, while a failure for SIGTERM
    // only logs a warning.
    interrupt_failed_ = !install(SIGINT);
    if (!install(SIGTERM)) {
        log::warn(kTarget, "SIGTERM cannot be handled here; a stop from outside will not drain",
                  {{"error", std::system_category().message(errno)}});
    }
}

StopSignals::~StopSignals() {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::close(signal_write_fd);
    signal_write_fd = -1;
    ::close(read_fd_);
}

// Takes one signal per call and leaves later ones in the pipe; 0 means there was nothing to read.
int StopSignals::take() {
    unsigned char byte = 0;
    return ::read(read_fd_, &byte, 1) == 1 ? int(byte) : 0;
}

StopReason first_stop_reason(StopSignals& signals, const ParentWatch& parent,
                             StopRequests& requests, std::stop_token service_stop) {
    using Kind = StopReason::Kind;
    TokenFd manager(std::move(service_stop));
    // The timed test is only for a parent that has a pid but no descriptor to wait on.
    bool parent_polled = parent.pid() && parent.fd() < 0 && !parent.gone_at_start();
    auto next_parent_test = std::chrono::steady_clock::now() + ParentWatch::kPollPeriod;
    for (;;) {
        // Sources in their fixed order: interrupt, terminate, parent, request, service manager.
        std::array<bool, 5> ready{};
        int pending_signal = 0;
        if (signals.interrupt_failed()) {
            ready[0] = true;
        }
        if (parent.gone_at_start()) {
            ready[2] = true;
        }
        // poll skips entries with a negative descriptor and leaves their revents at 0, so a parent
        // without one can keep its slot.
        std::array<pollfd, 4> fds{{{signals.fd(), POLLIN, 0},
                                   {parent.fd(), POLLIN, 0},
                                   {requests.fd(), POLLIN, 0},
                                   {manager.fd(), POLLIN, 0}}};
        int timeout = -1;
        if (parent_polled) {
            // Rounded up so that the wait does not end early: 0.4 ms left becomes 1 ms, where
            // rounding down would give 0 and spin.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(
                next_parent_test - std::chrono::steady_clock::now());
            timeout = int(std::max<std::int64_t>(0, left.count()));
        }
        // A source that is already ready makes the poll return at once, but the others are still
        // collected.
        bool any = std::find(ready.begin(), ready.end(), true) != ready.end();
        int polled = ::poll(fds.data(), fds.size(), any ? 0 : timeout);
        // EINTR is no failure: the byte the handler wrote is found on a later round.
        if (polled < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "wait for a stop");
        }
        if (polled > 0 && (fds[0].revents & POLLIN)) {
            pending_signal = signals.take();
            ready[0] = ready[0] || pending_signal == SIGINT;
            ready[1] = pending_signal == SIGTERM;
        }
        // Anything reported on the parent's descriptor counts as its end, a hang-up or an error
        // included.
        if (fds[1].revents != 0) {
            ready[2] = true;
        }
        if (parent_polled && std::chrono::steady_clock::now() >= next_parent_test) {
            ready[2] = ready[2] || parent.gone();
            next_parent_test = std::chrono::steady_clock::now() + ParentWatch::kPollPeriod;
        }
        std::optional<std::chrono::nanoseconds> window;
        if (fds[2].revents & POLLIN) {
            window = requests.try_receive();
            ready[3] = window.has_value();
        }
        if (fds[3].revents & POLLIN) {
            ready[4] = true;
        }
        // The scan starts at a random source, so no source wins every tie. With an interrupt (0)
        // and a request (3) both ready, a start at 1, 2 or 3 picks the request, and 4 or 0 the
        // interrupt.
        std::size_t start = random_start(ready.size());
        for (std::size_t i = 0; i < ready.size(); ++i) {
            std::size_t source = (start + i) % ready.size();
            if (!ready[source]) {
                continue;
            }
            switch (source) {
                case 0:
                    return {Kind::Interrupted};
                case 1:
                    return {Kind::Terminated};
                case 2:
                    return {Kind::ParentGone, parent.pid().value_or(0)};
                case 3:
                    return {Kind::Requested, 0, *window};
                default:
                    return {Kind::ServiceManager};
            }
        }
    }
}

std::chrono::nanoseconds stop_signal(const StopReason& reason, std::stop_source& stop,
                                     const std::function<void()>& drain) {
    using Kind = StopReason::Kind;
    switch (reason.kind) {
        case Kind::Interrupted:
            log::info(kTarget, "interrupted");
            break;
        case Kind::Terminated:
            log::info(kTarget, "terminated");
            break;
        case Kind::ParentGone:
            log::info(kTarget, "the process that started us has gone",
                      {{"pid", std::to_string(reason.pid)}});
            break;
        case Kind::Requested:
            log::info(kTarget, "asked to stop");
            break;
        case Kind::ServiceManager:
            log::info(kTarget, "the service manager asked us to stop");
            break;
    }
    // The hook, which may be empty, has returned before anything watching the stop sees the
    // cancellation.
    if (drain) {
        drain();
    }
    stop.request_stop();
    // Only a client's request brings its own window; every other reason gets the default.
    return reason.kind == Kind::Requested ? reason.window : kDefaultDrainWindow;
}

}  // namespace velmarin::server
