#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmarin::services {

// Where the connections come from that the server's own front end hands to the gRPC transport
// over a socket pair: the transport knows such a connection only as "fd:<n>", its end of the
// pair, so the front end notes the client's address under that descriptor while it relays.
class ConnectionPeers {
  public:
    // Notes `address` ("ipv4:10.0.0.5:51234", as the transport writes a peer) for descriptor `fd`;
    // answers the ticket that forgets it.
    static std::uint64_t note(int fd, std::string address);
    // Forgets what `ticket` noted, unless a later connection has taken the descriptor since.
    static void forget(int fd, std::uint64_t ticket);
    // The transport's peer text, with "fd:<n>" replaced by the address noted for it.
    static std::string resolve(std::string_view peer);
};

// The IP address of a gRPC peer text ("ipv4:1.2.3.4:5", "ipv6:[::1]:5"), without port or
// brackets; empty when it names no IP address.
std::string remote_address(std::string_view peer);

}  // namespace velmarin::services
