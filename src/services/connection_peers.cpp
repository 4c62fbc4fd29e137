#include "services/connection_peers.hpp"

#include <charconv>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace velmarin::services {

namespace {

struct Noted {
    std::uint64_t ticket;
    std::string address;
};

struct Table {
    std::mutex mutex;
    std::unordered_map<int, Noted> by_fd;
    std::uint64_t last_ticket = 0;
};

Table& table() {
    static Table instance;
    return instance;
}

}  // namespace

std::uint64_t ConnectionPeers::note(int fd, std::string address) {
    auto& peers = table();
    std::lock_guard lock(peers.mutex);
    const auto ticket = ++peers.last_ticket;
    peers.by_fd[fd] = Noted{.ticket = ticket, .address = std::move(address)};
    return ticket;
}

void ConnectionPeers::forget(int fd, std::uint64_t ticket) {
    auto& peers = table();
    std::lock_guard lock(peers.mutex);
    const auto found = peers.by_fd.find(fd);
    if (found != peers.by_fd.end() && found->second.ticket == ticket) {
        peers.by_fd.erase(found);
    }
}

std::string ConnectionPeers::resolve(std::string_view peer) {
    if (!peer.starts_with("fd:")) {
        return std::string(peer);
    }
    int fd = -1;
    const auto digits = peer.substr(3);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), fd).ec != std::errc()) {
        return std::string(peer);
    }
    auto& peers = table();
    std::lock_guard lock(peers.mutex);
    const auto found = peers.by_fd.find(fd);
    return found == peers.by_fd.end() ? std::string(peer) : found->second.address;
}

std::string remote_address(std::string_view peer) {
    std::string_view rest;
    if (peer.starts_with("ipv4:")) {
        rest = peer.substr(5);
        return std::string(rest.substr(0, rest.rfind(':')));
    }
    if (peer.starts_with("ipv6:")) {
        rest = peer.substr(5);
        if (rest.starts_with('[')) {
            const auto close = rest.find(']');
            return close == std::string_view::npos ? std::string()
                                                   : std::string(rest.substr(1, close - 1));
        }
        return std::string(rest.substr(0, rest.rfind(':')));
    }
    return {};
}

}  // namespace velmarin::services
