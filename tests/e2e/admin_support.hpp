#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace velmarin::e2e {

// One HTTP exchange over a raw socket: everything the server sent until it closed.
std::string http_exchange(int port, const std::string& request,
                          std::chrono::seconds limit = std::chrono::seconds(30));

// The same over a socket already connected, which it closes.
std::string http_exchange_on(int fd, const std::string& request,
                             std::chrono::seconds limit = std::chrono::seconds(30));

struct HttpAnswer {
    int status = 0;
    std::string head;  // status line and headers, with their line ends
    std::string body;
};
HttpAnswer parse_answer(const std::string& answer);

// The port of the "admin surface" log line once it is in the file, or nothing after `limit`.
std::optional<int> admin_port_in(const std::filesystem::path& stderr_file,
                                 std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace velmarin::e2e
