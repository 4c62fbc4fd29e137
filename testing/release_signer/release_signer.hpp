#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmarin::testing {

// The SHA-256 of `bytes` as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// What a manifest claims about one installer.
struct ManifestClaims {
    std::string platform;
    std::string version;
    std::string file_name;
    std::string sha256;
    std::uint64_t size_bytes = 0;
    std::uint32_t protocol_major = 1;
};

// An Ed25519 key pair made for one run; the private half lives only in this process.
class ReleaseSigner {
  public:
    ReleaseSigner();

    const std::vector<std::uint8_t>& public_key() const { return public_key_; }
    // The public key as the server takes it: 64 lowercase hexadecimal characters.
    std::string public_key_hex() const;

    // A compact JWS of `header` and `claims` (both JSON texts) signed with this key.
    std::string sign(std::string_view header, std::string_view claims) const;
    // A manifest for an installer whose bytes are `installer`.
    std::string manifest(const ManifestClaims& claims) const;
    std::string manifest_for(std::string_view platform, std::string_view version,
                             std::string_view file_name, std::string_view installer) const;

  private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
    std::vector<std::uint8_t> public_key_;
};

}  // namespace velmarin::testing
