#include "llm/tcp_listener.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace velmarin::llm {

namespace {

constexpr std::string_view kListening = "0A";
constexpr std::string_view kLoopback = "0100007F";  // 127.0.0.1 as /proc/net/tcp writes it

// The inodes of the sockets among a process's descriptors. A listing that fails, at its start or
// part-way, is an error: what the process holds is then unknown.
std::expected<std::set<std::string>, std::string> socket_inodes(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code error;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::filesystem::directory_iterator fd(fds, error);
    // The error is tested before the iterator is used, and increment reports into the same
    // variable, so a listing that breaks off part-way reaches the check after the loop.
    for (const std::filesystem::directory_iterator end; !error && fd != end; fd.increment(error)) {
        // A descriptor can be closed between the listing and this read. Its own error variable
        // keeps that from failing the whole listing, and the empty target does not match the
        // prefix.
        std::error_code unreadable;
        const auto target = std::filesystem::read_symlink(fd->path(), unreadable).string();
        constexpr std::string_view kPrefix = "socket:[";
        if (target.starts_with(kPrefix) && target.ends_with(']')) {
            // The link "socket:[48213]" has 14 characters; taking off the 8 of the prefix and the
            // closing bracket leaves "48213".
            inodes.insert(target.substr(kPrefix.size(), target.size() - kPrefix.size() - 1));
        }
    }
    if (error) {
        return std::unexpected("list " + fds.string() + ": " + error.message());
    }
    return inodes;
}

}  // namespace

std::expected<bool, std::string> holds_loopback_listener(pid_t pid, std::uint16_t port) {
    const auto inodes = socket_inodes(pid);
    if (!inodes) {
        return std::unexpected(inodes.error());
    }
    if (inodes->empty()) {
        return false;
    }
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        const auto colon = local.find(':');
        if (state != kListening || colon == std::string::npos ||
            local.substr(0, colon) != kLoopback) {
            continue;
        }
        unsigned listed = 0;
        const auto digits = std::string_view(local).substr(colon + 1);
        // For "0100007F:1F90" the digits are "1F90", read in base 16 as port 8080.
        const auto read = std::from_chars(digits.data(), digits.data() + digits.size(), listed, 16);
        if (read.ec == std::errc() && listed == port && inodes->contains(inode)) {
            return true;
        }
    }
    return false;
}

}  // namespace velmarin::llm
