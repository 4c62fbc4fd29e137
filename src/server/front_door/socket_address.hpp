#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr_storage;

namespace velmarin::server {

// An IP address and a port, written "127.0.0.1:8443" or "[::1]:8443"; host names are not
// addresses here, so nothing ever resolves a name behind the operator's back.
class SocketAddress {
  public:
    static std::optional<SocketAddress> parse(std::string_view text);
    // The same, with the reason a text is refused.
    static std::expected<SocketAddress, std::string> parse_or_reason(std::string_view text);
    static SocketAddress from_sockaddr(const sockaddr_storage& storage);

    bool is_v6() const { return v6_; }
    std::uint16_t port() const { return port_; }
    SocketAddress with_port(std::uint16_t port) const;
    // Loopback: 127.0.0.0/8, ::1, and 127.0.0.0/8 written as an IPv4-mapped IPv6 address.
    bool is_loopback() const;
    std::string ip_text() const;
    // The network of the address, for per-network limits: an IPv4 address (also written as an
    // IPv4-mapped IPv6 one) alone, an IPv6 address by its /64, which one host may hold whole and
    // take fresh addresses from at will. A link-local address (fe80::/10) with its interface
    // ("fe80::/64%2"): every link has the same fe80::/64, and hosts on different links are on
    // different networks.
    std::string network_key() const;
    // The address alone (an IPv4-mapped one as IPv4), for what is counted per address.
    std::string address_key() const;
    // An IPv6 address's /64, as network_key() gives it; empty for IPv4.
    std::string net64_key() const;
    std::string to_string() const;
    // Fills a sockaddr_in or sockaddr_in6 (with the interface of a link-local address); returns
    // its length.
    unsigned to_sockaddr(sockaddr_storage& storage) const;

    bool operator==(const SocketAddress&) const = default;

  private:
    bool v6_ = false;
    std::array<std::uint8_t, 16> bytes_{};
    std::uint16_t port_ = 0;
    // The interface an IPv6 address is on (sin6_scope_id); 0 where it has none.
    std::uint32_t scope_ = 0;
};

}  // namespace velmarin::server
