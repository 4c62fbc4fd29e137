/*
 * Makes one plain HTTP request over a non-blocking socket and reduces what comes back to a status
 * number or an error text. The probe connects, sends, reads until the peer closes or the size
 * limit is reached, checks the encoding and hands the text to the status parser. One deadline,
 * fixed before the socket is opened, is shared by all the waits, so a slow connect leaves less
 * time for the answer.
 */
#include "infra/admin/probe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "domain/utf8.hpp"

namespace velmarin::infra::admin {

namespace {

using Clock = std::chrono::steady_clock;

// Our own server's answers are small; a peer that streams without end is cut here.
constexpr std::size_t kAnswerLimit = 1 << 20;

// Counts characters, not bytes, so the cut does not fall inside a valid multi-byte character. A
// byte that does not decode counts as one character, which keeps the loop moving.
std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < text.size(); ++n) {
        auto point = domain::decode_utf8(text.substr(i));
        i += point ? point->length : 1;
    }
    return std::string(text.substr(0, i));
}

// Closes the descriptor when the probe's scope ends, so its early returns need no cleanup of their
// own.
class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int fd() const { return fd_; }

  private:
    int fd_;
};

enum class Wait { Ready, TimedOut, Failed };

// The time left is worked out again on each turn, so a signal that interrupts poll does not extend
// the deadline. Rounding up makes the last 0.4 ms a 1 ms poll instead of ending the wait early.
// Ready also covers an error or hang-up, since revents is not read; the next call on the socket
// reports it.
Wait wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return Wait::TimedOut;
        }
        pollfd poll_fd{.fd = fd, .events = events, .revents = 0};
        int n = ::poll(&poll_fd, 1, int(left.count()));
        if (n > 0) {
            return Wait::Ready;
        }
        if (n < 0 && errno != EINTR) {
            return Wait::Failed;
        }
    }
}

}  // namespace

std::expected<std::uint16_t, std::string> answer_status(std::string_view answer) {
    auto words = domain::split_white_space(answer);
    if (words.size() >= 2) {
        // "HTTP/1.1 200 OK" gives "200" here. One leading plus is dropped, so "+200" also gives
        // 200, while a lone "+" is refused.
        auto word = words[1];
        if (word.starts_with('+')) {
            word.remove_prefix(1);
        }
        std::uint32_t value = 0;
        bool number = !word.empty();
        for (char c : word) {
            // Testing value before it is multiplied keeps it at or below 65535 * 10 + 9 = 655359,
            // far from wrapping. A plain 65536 leaves the loop normally and is refused by the test
            // after it.
            if (c < '0' || c > '9' || value > 65535) {
                number = false;
                break;
            }
            value = value * 10 + std::uint32_t(c - '0');
        }
        if (number && value <= 65535) {
            return std::uint16_t(value);
        }
    }
    return std::unexpected("not an HTTP response: " + first_characters(answer, 60));
}

std::expected<std::uint16_t, std::string> probe_http_status(const PeerAddress& address,
                                                            std::string_view path,
                                                            std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    const std::string timed_out = "no answer within " + std::to_string(limit.count()) + " s";
    auto system_error = [] { return std::string(std::strerror(errno)); };

    Socket socket(
        ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.fd() < 0) {
        return std::unexpected(system_error());
    }
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address.storage),
                  address.length) != 0) {
        if (errno != EINPROGRESS) {
            return std::unexpected(system_error());
        }
        switch (wait_for(socket.fd(), POLLOUT, deadline)) {
            case Wait::TimedOut:
                return std::unexpected(timed_out);
            case Wait::Failed:
                return std::unexpected(system_error());
            case Wait::Ready:
                break;
        }
        // Writable only means that the connect has finished; SO_ERROR tells whether it succeeded.
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            return std::unexpected(std::string(std::strerror(error)));
        }
    }

    // Asking the server to close the connection is what lets the read loop end at the end of the
    // answer.
    std::string request =
        "GET " + std::string(path) + " HTTP/1.1\r\nhost: localhost\r\nconnection: close\r\n\r\n";
    std::string_view rest = request;
    while (!rest.empty()) {
        // MSG_NOSIGNAL turns a peer that has gone away into an error return; without it SIGPIPE
        // could end the process.
        auto n = ::send(socket.fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n > 0) {
            rest.remove_prefix(std::size_t(n));
            continue;
        }
        if (n == 0) {
            return std::unexpected(std::string("the connection took no bytes"));
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return std::unexpected(system_error());
        }
        if (auto wait = wait_for(socket.fd(), POLLOUT, deadline); wait != Wait::Ready) {
            return std::unexpected(wait == Wait::TimedOut ? timed_out : system_error());
        }
    }

    std::string answer;
    std::array<char, 4096> area;
    while (answer.size() < kAnswerLimit) {
        auto n = ::recv(socket.fd(), area.data(), area.size(), 0);
        if (n > 0) {
            answer.append(area.data(), std::size_t(n));
            continue;
        }
        if (n == 0) {
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return std::unexpected(system_error());
        }
        if (auto wait = wait_for(socket.fd(), POLLIN, deadline); wait != Wait::Ready) {
            return std::unexpected(wait == Wait::TimedOut ? timed_out : system_error());
        }
    }
    if (!domain::is_valid_utf8(answer)) {
        return std::unexpected(std::string("the answer was not valid UTF-8"));
    }
    return answer_status(answer);
}

}  // namespace velmarin::infra::admin
