/*
 * Formats the readiness JSON and writes it with the raw system call, past any stream buffer.
 */
#include "server/readiness.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "domain/version.hpp"

namespace velmarin::server {

std::string readiness_line(std::uint16_t port, long pid) {
    return fmt::format(
        R"({{"ready":true,"port":{},"pid":{},"version":"{}","protocol":{{"major":{},"minor":{}}}}})"
        "\n",
        port, pid, domain::kServerVersion, kProtocolMajor, kProtocolMinor);
}

void print_readiness_line(std::uint16_t port) {
    auto line = readiness_line(port, long(::getpid()));
    std::string_view rest = line;
    while (!rest.empty()) {
        auto n = ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Any other failure, or a write that takes nothing, ends the attempt silently, and
        // start-up goes on.
        if (n <= 0) {
            return;
        }
        // A write may take only part: after 30 of 80 bytes, the next starts at the 31st.
        rest.remove_prefix(std::size_t(n));
    }
}

}  // namespace velmarin::server
