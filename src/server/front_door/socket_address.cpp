/*
 * Converts socket addresses between text, the kernel's sockaddr form and the keys that limits are
 * counted by. The address bytes stay in network order throughout, an IPv4 address in the first
 * four of the sixteen and the rest zero, while the port is kept in host order and swapped only on
 * the way from or to a sockaddr. The address and /64 keys are both derived from the network key,
 * and tell IPv6 from IPv4 by the "/64" in it.
 */
#include "server/front_door/socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace velmarin::server {

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
    // Five digits keep the value under 100000, so the sum cannot overflow before the range check;
    // "00080" is taken as 80.
    if (text.empty() || text.size() > 5) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + unsigned(c - '0');
    }
    if (value > 65535) {
        return std::nullopt;
    }
    return std::uint16_t(value);
}

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
    SocketAddress address;
    std::string host;
    std::string_view port_text;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        // In "[::1]:8443" the bracket closes at 4, the colon is at 5 and the port starts at 6. The
        // size test must come before text[close + 1] is read, and it refuses a bare "[::1]".
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        host = std::string(text.substr(1, close - 1));
        port_text = text.substr(close + 2);
        address.v6_ = true;
    } else {
        // An IPv6 address without brackets also gets here: "::1:80" splits into "::1" and "80",
        // and is then refused because the host is read as IPv4.
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        host = std::string(text.substr(0, colon));
        port_text = text.substr(colon + 1);
    }
    auto port = parse_port(port_text);
    if (!port) {
        return std::nullopt;
    }
    address.port_ = *port;
    int family = address.v6_ ? AF_INET6 : AF_INET;
    // Only 1 means success; a host name or an empty host gives 0. The scope stays 0 for every
    // parsed address.
    if (inet_pton(family, host.c_str(), address.bytes_.data()) != 1) {
        return std::nullopt;
    }
    return address;
}

std::expected<SocketAddress, std::string> SocketAddress::parse_or_reason(std::string_view text) {
    if (auto address = parse(text)) {
        return *address;
    }
    return std::unexpected(
        std::string("not a socket address (an IP address and a port, such as 127.0.0.1:0)"));
}

SocketAddress SocketAddress::from_sockaddr(const sockaddr_storage& storage) {
    SocketAddress address;
    // Any family but AF_INET6 is read as IPv4, so the caller must pass one of the two.
    if (storage.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
        address.v6_ = true;
        std::memcpy(address.bytes_.data(), &in6.sin6_addr, 16);
        address.port_ = ntohs(in6.sin6_port);
        // Equality compares the scope too, so one link-local address seen on two interfaces makes
        // two different addresses.
        address.scope_ = in6.sin6_scope_id;
    } else {
        const auto& in4 = reinterpret_cast<const sockaddr_in&>(storage);
        std::memcpy(address.bytes_.data(), &in4.sin_addr, 4);
        address.port_ = ntohs(in4.sin_port);
    }
    return address;
}

SocketAddress SocketAddress::with_port(std::uint16_t port) const {
    SocketAddress copy = *this;
    copy.port_ = port;
    return copy;
}

bool SocketAddress::is_loopback() const {
    if (!v6_) {
        return bytes_[0] == 127;
    }
    static constexpr std::array<std::uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
    if (bytes_ == kLoopback6) {
        return true;
    }
    static constexpr std::array<std::uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // A mapped address carries its IPv4 bytes at 12 to 15, so byte 12 is the 127 of
    // ::ffff:127.0.0.1.
    return std::memcmp(bytes_.data(), kMapped.data(), kMapped.size()) == 0 && bytes_[12] == 127;
}

// A mapped address keeps its IPv6 form here; only the keys turn it into IPv4.
std::string SocketAddress::ip_text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6_ ? AF_INET6 : AF_INET, bytes_.data(), buffer, sizeof buffer);
    return buffer;
}

std::string SocketAddress::network_key() const {
    static constexpr std::array<std::uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    char buffer[INET6_ADDRSTRLEN] = {};
    if (!v6_) {
        return ip_text();
    }
    if (std::memcmp(bytes_.data(), kMapped.data(), kMapped.size()) == 0) {
        inet_ntop(AF_INET, bytes_.data() + 12, buffer, sizeof buffer);
        return buffer;
    }
    auto prefix = bytes_;
    // Clears the host half, so fe80::1 and fe80::2 both become fe80::.
    std::fill(prefix.begin() + 8, prefix.end(), std::uint8_t{0});
    inet_ntop(AF_INET6, prefix.data(), buffer, sizeof buffer);
    // Tests the top ten bits: 0xfe, then a second byte from 0x80 to 0xbf.
    const bool link_local = bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
    return std::string(buffer) + "/64" + (link_local ? "%" + std::to_string(scope_) : "");
}

std::string SocketAddress::address_key() const {
    // A link-local address keeps its interface, as its /64 does.
    const auto key = network_key();
    const auto scope = key.find('%');
    // Without "/64" the key is an IPv4 address, plain or mapped, and already stands alone.
    if (key.find("/64") == std::string::npos) {
        return key;
    }
    // From "fe80::/64%2" the "%2" is put behind the full address, giving "fe80::1%2".
    return scope == std::string::npos ? ip_text() : ip_text() + key.substr(scope);
}

std::string SocketAddress::net64_key() const {
    auto key = network_key();
    return key.find("/64") != std::string::npos ? key : std::string();
}

std::string SocketAddress::to_string() const {
    auto port = std::to_string(port_);
    // The interface is not written, so a link-local address parsed back from this text has scope
    // 0.
    return v6_ ? "[" + ip_text() + "]:" + port : ip_text() + ":" + port;
}

unsigned SocketAddress::to_sockaddr(sockaddr_storage& storage) const {
    // Clears the fields not set below, such as the IPv6 flow information and the IPv4 padding.
    std::memset(&storage, 0, sizeof storage);
    if (v6_) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port_);
        std::memcpy(&in6.sin6_addr, bytes_.data(), 16);
        in6.sin6_scope_id = scope_;
        return sizeof in6;
    }
    auto& in4 = reinterpret_cast<sockaddr_in&>(storage);
    in4.sin_family = AF_INET;
    in4.sin_port = htons(port_);
    std::memcpy(&in4.sin_addr, bytes_.data(), 4);
    return sizeof in4;
}

}  // namespace velmarin::server
