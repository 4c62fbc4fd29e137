#pragma once

// Reading a plain socket in tests and benchmarks: what the other end answers, up to its close.

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace velmarin::testing {

// Everything the peer sends on `fd` until it closes its end (or the connection fails), or until
// `limit` has passed. The descriptor stays open.
inline std::string read_until_closed(int fd, std::chrono::milliseconds limit) {
    std::string all;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[8192];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd poll_fd{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&poll_fd, 1, 100) <= 0) {
            continue;
        }
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        all.append(buffer, std::size_t(n));
    }
    return all;
}

}  // namespace velmarin::testing
