/*
 * Hashes the whole input once with SHA-256, then copies as many leading digest bytes as the pin
 * type holds, dropping the other 22.
 */
#include "infra/identity/certificate_pin.hpp"

#include <openssl/sha.h>

#include <algorithm>

namespace velmarin::infra {

CertificatePin certificate_pin(std::span<const std::uint8_t> der) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(der.data(), der.size(), digest.data());
    CertificatePin pin{};
    std::copy_n(digest.begin(), pin.size(), pin.begin());
    return pin;
}

}  // namespace velmarin::infra
