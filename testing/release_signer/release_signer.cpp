/*
 * Makes an Ed25519 key and signs installer manifests with it as compact JWS tokens. A manifest
 * starts from the installer's bytes, whose hash and size become claims; the claims become JSON,
 * and the JSON is signed. The key is made once in the constructor, so tokens from one signer
 * verify against the one public key it hands out.
 */
#include "release_signer.hpp"

#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>

#include "domain/text_forms.hpp"
#include "infra/identity/tokens.hpp"

namespace velmarin::testing {

std::string sha256_hex(std::string_view bytes) {
    // Sized for the largest digest the library makes; EVP_Digest sets `length` to the 32 bytes
    // SHA-256 fills, and only those are turned into hex.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return domain::lower_hex(std::span<const std::uint8_t>(digest, length));
}

ReleaseSigner::ReleaseSigner() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* made = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_keygen(context.get(), &made) != 1) {
        throw std::runtime_error("no Ed25519 key could be made");
    }
    // From here key_ owns the key and frees it with the signer.
    key_.reset(made);
    public_key_.resize(32);
    // Goes in as the room available, 32 bytes for a raw Ed25519 public key, and comes back as the
    // bytes written.
    std::size_t size = public_key_.size();
    EVP_PKEY_get_raw_public_key(key_.get(), public_key_.data(), &size);
}

std::string ReleaseSigner::public_key_hex() const {
    return domain::lower_hex(public_key_);
}

std::string ReleaseSigner::sign(std::string_view header, std::string_view claims) const {
    // The signature covers the encoded text with its dot, not the raw JSON, so a verifier checks
    // the very characters it received.
    const auto signed_part =
        infra::base64url_encode(header) + "." + infra::base64url_encode(claims);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing; OpenSSL refuses one here. It also
    // signs only in one shot, hence the single EVP_DigestSign below.
    EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get());
    std::string signature(64, '\0');
    std::size_t size = signature.size();
    EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                   reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size());
    return signed_part + "." + infra::base64url_encode(signature);
}

std::string ReleaseSigner::manifest(const ManifestClaims& claims) const {
    // The issue time is fixed, so equal claims give the same JSON and, as Ed25519 is
    // deterministic, the same token from one signer.
    const nlohmann::json body = {
        {"platform", claims.platform},     {"version", claims.version},
        {"file_name", claims.file_name},   {"sha256", claims.sha256},
        {"size_bytes", claims.size_bytes}, {"protocol_major", claims.protocol_major},
        {"issued_at", 1700000000},
    };
    return sign(R"({"alg":"EdDSA","typ":"JWT"})", body.dump());
}

std::string ReleaseSigner::manifest_for(std::string_view platform, std::string_view version,
                                        std::string_view file_name,
                                        std::string_view installer) const {
    // Hash and size come from the same bytes, so they agree with each other.
    return manifest(ManifestClaims{
        .platform = std::string(platform),
        .version = std::string(version),
        .file_name = std::string(file_name),
        .sha256 = sha256_hex(installer),
        .size_bytes = installer.size(),
        .protocol_major = 1,
    });
}

}  // namespace velmarin::testing
