#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmarin::app {

// How the Peering service drives the peer listener.
class PeerListenerControl {
  public:
    virtual ~PeerListenerControl() = default;

    // The port bound and served on, or why not: "port <port> could not be opened: <cause>", or
    // "that certificate could not be used: <cause>".
    virtual std::expected<std::uint16_t, std::string> open(std::string_view certificate_pem,
                                                           std::string_view key_pem,
                                                           std::uint16_t port) = 0;
    // Stops the listener.
    virtual void close() = 0;
};

}  // namespace velmarin::app
