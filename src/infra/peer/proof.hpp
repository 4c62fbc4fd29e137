#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "app/port/pairing_crypto.hpp"
#include "app/port/pairing_window.hpp"
#include "domain/sensitive.hpp"

// The pairing proof and the envelope key. These bytes are a wire format shared with the other
// workstation's client: every length, order and label is fixed.
namespace velmarin::infra {

// The transcript as it is hashed: each variable field behind its length (low 32 bits,
// big-endian), then the two pins.
std::vector<std::uint8_t> encode_transcript(const app::PairingTranscript& transcript);

struct PeerProof {
    // HMAC-SHA256 keyed by the code's bytes exactly as sent, over "velmarin-pair-v1", 0, the
    // role byte and the transcript's SHA-256.
    static app::PairingProof sign(const app::PairingTranscript& transcript, std::string_view code,
                                  app::PairingRole role);
    // False for anything but 32 bytes; otherwise every byte is compared.
    static bool verify(const app::PairingTranscript& transcript, std::string_view code,
                       app::PairingRole role, std::span<const std::uint8_t> presented);
};

// HKDF-SHA256: the two halves as key material, the two nonces as salt, "velmarin-envelope-v1"
// as info; 32 bytes.
domain::Sensitive envelope_key(std::span<const std::uint8_t> joiner_half,
                               std::span<const std::uint8_t> host_half,
                               std::span<const std::uint8_t> client_nonce,
                               std::span<const std::uint8_t> server_nonce);

// The first PEM block only (a chain pins its first certificate); a text that is not PEM pins
// whatever its body decodes to, possibly nothing.
app::CertificatePin certificate_pin(std::string_view pem);
app::CertificatePin pin_of_der(std::span<const std::uint8_t> der);

std::vector<std::uint8_t> pair_nonce(std::size_t length);

// The pairing crypto as the application layer reaches it.
class PeerCrypto final : public app::PairingCrypto {
  public:
    app::CertificatePin certificate_pin(std::string_view pem) override;
    domain::Sensitive envelope_key(std::span<const std::uint8_t> joiner_half,
                                   std::span<const std::uint8_t> host_half,
                                   std::span<const std::uint8_t> client_nonce,
                                   std::span<const std::uint8_t> server_nonce) override;
    domain::Sensitive mint_peer_token() override;
    std::vector<std::uint8_t> pair_nonce(std::size_t length) override;
};

}  // namespace velmarin::infra
