#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "app/port/pairing_window.hpp"
#include "domain/sensitive.hpp"

namespace velmarin::app {

// The byte-exact pieces of pairing that the exchange and the Peering service need: the same
// bytes the other workstation's client computes.
class PairingCrypto {
  public:
    virtual ~PairingCrypto() = default;

    // The pin of the first certificate of a PEM text; always a pin, even of nothing.
    virtual CertificatePin certificate_pin(std::string_view pem) = 0;
    // 32 bytes; the server keeps no copy.
    virtual domain::Sensitive envelope_key(std::span<const std::uint8_t> joiner_half,
                                           std::span<const std::uint8_t> host_half,
                                           std::span<const std::uint8_t> client_nonce,
                                           std::span<const std::uint8_t> server_nonce) = 0;
    // 64 lowercase hexadecimal characters.
    virtual domain::Sensitive mint_peer_token() = 0;
    // Random bytes from a cryptographically secure generator.
    virtual std::vector<std::uint8_t> pair_nonce(std::size_t length) = 0;
};

}  // namespace velmarin::app
