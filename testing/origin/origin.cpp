/*
 * Serves HTTP on a loopback port and can misbehave on request: slow, stalled, reset or wrongly
 * labelled answers. accept_loop() starts a thread per accepted connection; answer() reads one
 * request head, records it, copies the matching route and sends the reply, leaving larger bodies
 * and their pacing to send_body(). Routes, recorded requests, open sockets and the count of ended
 * answers are shared under mutex_. The destructor sets stopping_ under that mutex and signals
 * stop_wake_, which ends pauses and stalls, then joins the threads.
 */
#include "origin.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace velmarin::testing {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMostHead = 64 * 1024;
constexpr std::size_t kChunk = 256 * 1024;

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL makes a client that has gone away show up as a failed send instead of a
        // SIGPIPE that ends the process.
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

std::string lower(std::string text) {
    // The lambda takes unsigned char because tolower is undefined for negative values other than
    // EOF, which a plain char above 127 may be.
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Expects the head without its closing blank line. In "GET /a HTTP/1.1\r\nRange: bytes=0-9" the
// first line break is at 15, so the header starts at 17 and, with no further break, runs to the
// end.
std::optional<OriginRequest> parse_head(const std::string& head) {
    OriginRequest request;
    std::size_t at = head.find("\r\n");
    const std::string line = head.substr(0, at);
    const auto first = line.find(' ');
    const auto second = line.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
        return std::nullopt;
    }
    request.method = line.substr(0, first);
    request.path = line.substr(first + 1, second - first - 1);
    while (at != std::string::npos && at + 2 < head.size()) {
        const auto next = head.find("\r\n", at + 2);
        const auto header =
            head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        const auto colon = header.find(':');
        if (colon != std::string::npos) {
            request.headers[lower(trim(header.substr(0, colon)))] = trim(header.substr(colon + 1));
        }
        at = next;
    }
    if (const auto range = request.headers.find("range"); range != request.headers.end()) {
        request.range = range->second;
    }
    return request;
}

// The first range of "bytes=<first>-[<last>]", as [from, to).
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(const std::string& value,
                                                                   std::uint64_t size) {
    if (!value.starts_with("bytes=")) {
        return std::nullopt;
    }
    const auto spec = value.substr(6, value.find(',') - 6);
    const auto dash = spec.find('-');
    // A suffix range such as "bytes=-500" is not handled: it yields nothing, and answer() then
    // sends the whole body with 200.
    if (dash == std::string::npos || dash == 0) {
        return std::nullopt;
    }
    const std::uint64_t from = std::stoull(spec.substr(0, dash));
    std::uint64_t to = size;
    if (dash + 1 < spec.size()) {
        // The last byte is inclusive in the header and exclusive here, hence the + 1. For a size
        // of 150, "bytes=100-199" gives [100, 150) and "bytes=100-" the same. A start at or past
        // the size is returned as it is, for answer() to turn into a 416.
        to = std::min<std::uint64_t>(size, std::stoull(spec.substr(dash + 1)) + 1);
    }
    return std::pair{from, to};
}

std::string reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 302:
            return "Found";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 416:
            return "Range Not Satisfiable";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            // Lets a test pick a status not listed here and still get a complete status line.
            return "Status";
    }
}

// With a linger time of zero, the later close() drops unsent data and sends a reset instead of an
// orderly end. Nothing happens on the wire until the connection's thread closes the socket.
void reset(int fd) {
    const linger abort_now{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
}

}  // namespace

Origin::Origin() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for a free port, read back below for url().
    address.sin_port = 0;
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
        throw std::runtime_error("the test origin could not listen on 127.0.0.1");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The flag is set under the mutex so that a thread between testing it and going to sleep cannot
// miss the wake-up. Shutting the sockets down frees threads blocked in recv or send. The acceptor
// is joined first, so connections_ no longer grows during the loop, and the lock is released by
// then because finishing threads take it.
Origin::~Origin() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (int fd : open_connections_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    stop_wake_.notify_all();
    acceptor_.join();
    for (auto& connection : connections_) {
        connection.join();
    }
    ::close(listener_);
}

std::string Origin::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void Origin::serve(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
}

std::vector<OriginRequest> Origin::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<OriginRequest> Origin::requests(std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::vector<OriginRequest> found;
    for (const auto& request : requests_) {
        // The recorded path keeps its query, so "/a" does not match a request for "/a?x=1", though
        // answer() finds the same route for both.
        if (request.path == path) {
            found.push_back(request);
        }
    }
    return found;
}

std::size_t Origin::answers_ended() const {
    std::lock_guard lock(mutex_);
    return answers_ended_;
}

void Origin::accept_loop() {
    while (!stopping_) {
        pollfd waiting{.fd = listener_, .events = POLLIN, .revents = 0};
        // Wakes every 50 ms at the latest to look at stopping_.
        if (::poll(&waiting, 1, 50) <= 0) {
            continue;
        }
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        std::lock_guard lock(mutex_);
        // A connection accepted after the destructor's shutdown loop would not be in its list, so
        // it is closed here instead of getting a thread that nothing would wake.
        if (stopping_) {
            ::close(fd);
            break;
        }
        open_connections_.push_back(fd);
        connections_.emplace_back([this, fd] {
            answer(fd);
            std::lock_guard guard(mutex_);
            std::erase(open_connections_, fd);
            ::close(fd);
            // Counted after the close and under the same lock, so a test that sees the new count
            // knows the socket is closed. Connections that ended without a full request count too.
            ++answers_ended_;
        });
    }
}

// Waits for the delay and returns true, or returns false as soon as the origin is stopping. A zero
// or negative delay does not wait, which send_body() relies on when it is behind schedule.
bool Origin::pause_for(std::chrono::nanoseconds delay) {
    std::unique_lock lock(mutex_);
    return !stop_wake_.wait_for(lock, delay, [this] { return stopping_.load(); });
}

void Origin::answer(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // A head that outgrows the limit without its blank line is dropped without an answer, like
        // one cut short by the client.
        if (got <= 0 || head.size() > kMostHead) {
            return;
        }
        head.append(buffer, static_cast<std::size_t>(got));
    }
    auto request = parse_head(head.substr(0, head.find("\r\n\r\n")));
    if (!request) {
        return;
    }
    Route route;
    bool found = false;
    {
        std::lock_guard lock(mutex_);
        // Recorded before any delay or reply, so requests() shows a request while its answer is
        // still being held back.
        requests_.push_back(*request);
        const auto path = request->path.substr(0, request->path.find('?'));
        if (const auto it = routes_.find(path); it != routes_.end()) {
            // Copied, so that the lock is not held while sending and a later serve() for this path
            // does not disturb an answer under way.
            route = it->second;
            found = true;
        }
    }
    if (!found) {
        route.status = 404;
    }
    if (route.handler) {
        // Runs without the mutex, so a handler may itself call serve() or requests(). The route it
        // returns replaces the stored one whole, and a handler inside that route is not called.
        route = route.handler(*request);
    }
    if (route.delay > std::chrono::milliseconds(0) && !pause_for(route.delay)) {
        return;
    }

    std::string extra;
    for (const auto& [name, value] : route.extra_headers) {
        extra += name + ": " + value + "\r\n";
    }
    // For HEAD the Content-Length still gives the body's size while the body is left out, as HTTP
    // allows.
    const auto simple = [&](int status, const std::string& more, const std::string& body) {
        const std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                                 more + extra + "Connection: close\r\n\r\n" +
                                 (request->method == "HEAD" ? std::string() : body);
        send_all(fd, text.data(), text.size());
    };
    if (route.redirect) {
        simple(302, "Location: " + *route.redirect + "\r\n", "moved\n");
        return;
    }
    // A status of 200 passes on to the normal path, where its being set turns range handling off:
    // that is how a route answers 200 to a Range.
    if (route.status && *route.status != 200) {
        simple(*route.status, "", "status " + std::to_string(*route.status) + "\n");
        return;
    }
    const std::uint64_t size = route.size();
    std::uint64_t from = 0;
    std::uint64_t to = size;
    int status = 200;
    if (request->range && !route.ignore_range && !route.status) {
        const auto range = parse_range(*request->range, size);
        // An empty body has no satisfiable range, so even "bytes=0-" gets the 416 there.
        if (range && range->first >= size) {
            simple(416, "Content-Range: bytes */" + std::to_string(size) + "\r\n", "");
            return;
        }
        if (range) {
            std::tie(from, to) = *range;
            status = 206;
        }
    }
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    if (status == 206) {
        // range_starts_at changes this header alone; the bytes sent still start at from. Since to
        // is exclusive, [100, 150) of 1000 reads "bytes 100-149/1000".
        text += "Content-Range: bytes " + std::to_string(route.range_starts_at.value_or(from)) +
                "-" + std::to_string(to - 1) + "/" + std::to_string(size) + "\r\n";
    }
    if (!route.no_length) {
        text += "Content-Length: " + std::to_string(to - from) + "\r\n";
    }
    text += extra + "Connection: close\r\n\r\n";
    if (!send_all(fd, text.data(), text.size()) || request->method == "HEAD") {
        return;
    }
    send_body(fd, route, from, to);
}

void Origin::send_body(int fd, const Route& route, std::uint64_t from, std::uint64_t to) {
    std::string chunk;
    std::uint64_t sent = 0;
    // The smallest of body length, stall point and reset point: for a body of 1000, a stall at 400
    // and a reset at 300, 300 bytes go out and the reset follows.
    std::uint64_t limit = to - from;
    if (route.stall_after) {
        limit = std::min(limit, *route.stall_after);
    }
    if (route.reset_after) {
        limit = std::min(limit, *route.reset_after);
    }
    const auto started = std::chrono::steady_clock::now();
    // About twenty chunks a second: 100000 bytes per second gives 5000 bytes every 50 ms. The
    // lower bound of 1 keeps rates under 20 from giving empty chunks, with which the loop would
    // never advance.
    const std::size_t chunk_size = route.bytes_per_second > 0
                                       ? static_cast<std::size_t>(std::clamp<std::uint64_t>(
                                             route.bytes_per_second / 20, 1, kChunk))
                                       : kChunk;
    while (sent < limit) {
        const auto take =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, limit - sent));
        // A generated file wins over the fixed body, the same choice Route::size() makes, so the
        // length and the bytes agree.
        if (route.generated) {
            chunk.resize(take);
            route.generated->read(from + sent, chunk.data(), take);
        } else {
            chunk.assign(route.body, from + sent, take);
        }
        if (!send_all(fd, chunk.data(), chunk.size())) {
            return;
        }
        sent += take;
        if (route.bytes_per_second > 0) {
            // The due time comes from the start and the total sent, not from the last chunk, so
            // time lost in slow sends is caught up and the average rate holds.
            const auto due = started + std::chrono::nanoseconds(sent * 1'000'000'000ULL /
                                                                route.bytes_per_second);
            if (!pause_for(due - std::chrono::steady_clock::now())) {
                return;
            }
        }
        if (stopping_) {
            return;
        }
    }
    // The last condition skips the reset when its point lies at or past the end of the range: the
    // answer was then complete and ends normally.
    if (route.reset_after && sent == *route.reset_after && sent < to - from) {
        // Time for the client to read what was sent: a reset discards what it has not read yet.
        pause_for(200ms);
        reset(fd);
        return;
    }
    if (route.stall_after && sent == *route.stall_after && sent < to - from) {
        std::unique_lock lock(mutex_);
        // Keeps the socket open and silent until the destructor signals; returning would close it,
        // and the client would see an end instead of a stall.
        stop_wake_.wait(lock, [this] { return stopping_.load(); });
    }
}

}  // namespace velmarin::testing
