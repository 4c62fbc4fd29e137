/*
 * Talks HTTP to a server over plain loopback sockets, with no client library between the test and
 * the bytes. A request goes out, the answer is read until the connection ends and is then split
 * into status, head and body. The port to talk to is found by polling the server's log.
 */
#include "admin_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "server_process.hpp"
#include "testing/support/read_until_closed.hpp"
#include "testing/support/wait.hpp"

namespace velmarin::e2e {

std::string http_exchange(int port, const std::string& request, std::chrono::seconds limit) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        // parse_answer gives this text status 0: its characters 9 to 11 are "cti", which is no
        // number.
        return "<no connection>";
    }
    return http_exchange_on(fd, request, limit);
}

std::string http_exchange_on(int fd, const std::string& request, std::chrono::seconds limit) {
    std::string_view rest = request;
    while (!rest.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test; whatever the server had already answered is still read below.
        auto n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        rest.remove_prefix(std::size_t(n));
    }
    const auto answer = velmarin::testing::read_until_closed(fd, limit);
    ::close(fd);
    return answer;
}

HttpAnswer parse_answer(const std::string& answer) {
    HttpAnswer parsed;
    auto end = answer.find("\r\n\r\n");
    parsed.head = answer.substr(0, end == std::string::npos ? answer.size() : end + 4);
    parsed.body = end == std::string::npos ? "" : answer.substr(end + 4);
    if (answer.size() > 12) {
        // In "HTTP/1.1 503 Service Unavailable" the three characters from index 9 are "503"; a
        // shorter text leaves status at 0.
        parsed.status = std::atoi(answer.substr(9, 3).c_str());
    }
    return parsed;
}

std::optional<int> admin_port_in(const std::filesystem::path& stderr_file,
                                 std::chrono::seconds limit) {
    static const std::regex line("admin surface addr=(127\\.0\\.0\\.1|\\[::1\\]):([0-9]+)");
    std::optional<int> port;
    [[maybe_unused]] const bool found = velmarin::testing::wait_until(
        [&] {
            std::smatch match;
            const auto text = read_file(stderr_file);
            if (std::regex_search(text, match, line)) {
                port = std::stoi(match[2]);
            }
            return port.has_value();
        },
        limit, std::chrono::milliseconds(50));
    return port;
}

}  // namespace velmarin::e2e
