#include "from_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

namespace velmarin::testing {

namespace {

sockaddr_in loopback(const std::string& address, int port) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = htons(std::uint16_t(port));
    ::inet_pton(AF_INET, address.c_str(), &out.sin_addr);
    return out;
}

// Moves what `from` has to `to`; false once either is closed.
bool move(int from, int to) {
    std::array<char, 16384> buffer;
    const auto got = ::recv(from, buffer.data(), buffer.size(), 0);
    if (got <= 0) {
        return false;
    }
    for (long sent = 0; sent < got;) {
        const auto put = ::send(to, buffer.data() + sent, std::size_t(got - sent), MSG_NOSIGNAL);
        if (put <= 0) {
            return false;
        }
        sent += put;
    }
    return true;
}

}  // namespace

FromAddress::FromAddress(int server_port, std::string source)
    : server_port_(server_port), source_(std::move(source)) {
    listening_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto address = loopback("127.0.0.1", 0);
    socklen_t length = sizeof address;
    if (listening_ < 0 ||
        ::bind(listening_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening_, 128) != 0 ||
        ::getsockname(listening_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listening_ >= 0) {
            ::close(listening_);
        }
        throw std::runtime_error("the forwarder cannot listen");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_all(); });
}

FromAddress::~FromAddress() {
    stopping_ = true;
    acceptor_.join();
    for (auto& relay : relays_) {
        relay.join();
    }
    ::close(listening_);
}

void FromAddress::accept_all() {
    while (!stopping_) {
        pollfd waiting{listening_, POLLIN, 0};
        if (::poll(&waiting, 1, 100) <= 0) {
            continue;
        }
        const int client = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto source = loopback(source_, 0);
        auto target = loopback("127.0.0.1", server_port_);
        if (server < 0 ||
            ::bind(server, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
            ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
            ::close(client);
            if (server >= 0) {
                ::close(server);
            }
            continue;
        }
        std::lock_guard lock(mutex_);
        relays_.emplace_back([this, client, server] { relay(client, server); });
    }
}

void FromAddress::relay(int client, int server) {
    bool open = true;
    while (open && !stopping_) {
        std::array<pollfd, 2> both{pollfd{client, POLLIN, 0}, pollfd{server, POLLIN, 0}};
        if (::poll(both.data(), both.size(), 100) <= 0) {
            continue;
        }
        if (both[0].revents != 0) {
            open = move(client, server);
        }
        if (open && both[1].revents != 0) {
            open = move(server, client);
        }
    }
    ::close(client);
    ::close(server);
}

}  // namespace velmarin::testing
