/*
 * Holds the cryptography of pairing: proofs that both sides know the code, the key for the
 * envelope, certificate pins and random nonces. A proof is an HMAC, keyed with the code, over a
 * label, the role and a hash of the encoded transcript, so it holds for that one exchange and
 * role. Both workstations have to build the same bytes, which makes field order, labels and length
 * prefixes part of the protocol. Failures of the library are thrown as runtime_error. PeerCrypto
 * passes its calls on to free functions.
 */
#include "infra/peer/proof.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "infra/peer/tokens.hpp"
#include "infra/text.hpp"

namespace velmarin::infra {

namespace {

// Exactly 16 characters, which the fixed offsets in sign depend on. A longer label would run into
// the bytes after it.
constexpr std::string_view kProofLabel = "velmarin-pair-v1";
constexpr std::string_view kEnvelopeInfo = "velmarin-envelope-v1";

// Writes four bytes, highest first, whatever the machine's byte order: 300 becomes 00 00 01 2C.
void append_length(std::vector<std::uint8_t>& out, std::size_t length) {
    const auto low = static_cast<std::uint32_t>(length);
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(low >> shift));
    }
}

// The length in front keeps neighbouring fields apart. Without it, "ab" then "c" would encode the
// same as "a" then "bc".
template <typename Bytes>
void append_field(std::vector<std::uint8_t>& out, const Bytes& bytes) {
    append_length(out, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, 32> digest{};
    SHA256(bytes.data(), bytes.size(), digest.data());
    return digest;
}

}  // namespace

std::vector<std::uint8_t> encode_transcript(const app::PairingTranscript& transcript) {
    std::vector<std::uint8_t> out;
    // 12 is for the three four-byte lengths and 20 for the two pins. This only saves reallocation;
    // the vector grows if more is needed.
    out.reserve(12 + transcript.window_id.size() + transcript.client_nonce.size() +
                transcript.server_nonce.size() + 20);
    append_field(out, transcript.window_id);
    append_field(out, transcript.client_nonce);
    append_field(out, transcript.server_nonce);
    // The pins carry no length of their own. The host's comes first on both sides, whichever of
    // them is encoding.
    out.insert(out.end(), transcript.host_pin.begin(), transcript.host_pin.end());
    out.insert(out.end(), transcript.joiner_pin.begin(), transcript.joiner_pin.end());
    return out;
}

app::PairingProof PeerProof::sign(const app::PairingTranscript& transcript, std::string_view code,
                                  app::PairingRole role) {
    const auto digest = sha256(encode_transcript(transcript));
    // 50 bytes: the label in 0 to 15, a zero in 16, the role in 17 and the 32-byte digest in 18 to
    // 49.
    std::array<std::uint8_t, 50> message{};
    std::copy(kProofLabel.begin(), kProofLabel.end(), message.begin());
    message[16] = 0;
    message[17] = static_cast<std::uint8_t>(role);
    std::copy(digest.begin(), digest.end(), message.begin() + 18);

    // An empty code is still a key (of no bytes); OpenSSL wants a pointer either way.
    static const unsigned char kNoKey = 0;
    const void* key = code.empty() ? &kNoKey : static_cast<const void*>(code.data());
    app::PairingProof proof{};
    unsigned int length = 0;
    // HMAC-SHA256 gives 32 bytes, and PairingProof has to be exactly that long.
    if (HMAC(EVP_sha256(), key, static_cast<int>(code.size()), message.data(), message.size(),
             proof.data(), &length) == nullptr ||
        length != proof.size()) {
        throw std::runtime_error("HMAC-SHA256 is not available");
    }
    return proof;
}

// Computes the proof again and compares, so it can throw just as sign does. The sizes are compared
// first because the comparison reads expected.size() bytes from both. CRYPTO_memcmp takes the same
// time wherever the bytes differ, so timing doesn't tell how much of a guess was right.
bool PeerProof::verify(const app::PairingTranscript& transcript, std::string_view code,
                       app::PairingRole role, std::span<const std::uint8_t> presented) {
    const auto expected = sign(transcript, code, role);
    if (presented.size() != expected.size()) {
        return false;
    }
    return CRYPTO_memcmp(expected.data(), presented.data(), expected.size()) == 0;
}

// Derives 32 bytes with HKDF-SHA256 from both halves, salted with both nonces. Joiner before host
// and client before server is fixed: swapping two arguments on one side gives a different key and
// no error.
domain::Sensitive envelope_key(std::span<const std::uint8_t> joiner_half,
                               std::span<const std::uint8_t> host_half,
                               std::span<const std::uint8_t> client_nonce,
                               std::span<const std::uint8_t> server_nonce) {
    std::string ikm(joiner_half.begin(), joiner_half.end());
    ikm.append(host_half.begin(), host_half.end());
    std::string salt(client_nonce.begin(), client_nonce.end());
    salt.append(server_nonce.begin(), server_nonce.end());
    std::string info(kEnvelopeInfo);

    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                          &EVP_KDF_free);
    // A failed fetch leaves the context null as well, so one check covers both.
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> context(
        kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr, &EVP_KDF_CTX_free);
    if (!context) {
        throw std::runtime_error("HKDF-SHA256 is not available");
    }
    char digest[] = "SHA256";
    // The parameters only point at digest, ikm, salt and info, so these must stay alive and
    // unchanged until the derivation is done.
    std::vector<OSSL_PARAM> params;
    params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0));
    params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.data(), ikm.size()));
    // No salt is the same as a salt of no bytes: both become a key of zeros (RFC 5869).
    if (!salt.empty()) {
        params.push_back(
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()));
    }
    params.push_back(
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()));
    params.push_back(OSSL_PARAM_construct_end());

    std::string key(32, '\0');
    if (EVP_KDF_derive(context.get(), reinterpret_cast<unsigned char*>(key.data()), key.size(),
                       params.data()) != 1) {
        // A string doesn't wipe its memory when destroyed, so the joined halves are cleared on
        // both ways out.
        OPENSSL_cleanse(ikm.data(), ikm.size());
        throw std::runtime_error("HKDF-SHA256 failed");
    }
    OPENSSL_cleanse(ikm.data(), ikm.size());
    return domain::Sensitive(std::move(key));
}

// Joins the lines between the first BEGIN line and the next END line, decodes them and hashes the
// result. Later blocks are ignored, so for a chain the pin is that of its first certificate.
app::CertificatePin certificate_pin(std::string_view pem) {
    std::string body;
    bool inside = false;
    std::size_t start = 0;
    while (start <= pem.size()) {
        const std::size_t end = std::min(pem.find('\n', start), pem.size());
        std::string_view line = pem.substr(start, end - start);
        if (end < pem.size() && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (!inside) {
            inside = line.starts_with("-----BEGIN");
        } else if (line.starts_with("-----END")) {
            break;
        } else {
            body.append(line);
        }
        // Without a further newline, end is pem.size(), so start passes it and the loop ends. For
        // "AB\nCD", of size 5, start goes 0, 3, 6.
        start = end + 1;
    }
    return pin_of_der(base64_decode_lenient(body));
}

app::CertificatePin pin_of_der(std::span<const std::uint8_t> der) {
    const auto digest = sha256(der);
    app::CertificatePin pin{};
    // The pin is the front part of the SHA-256 digest, as many bytes as its type holds.
    std::copy_n(digest.begin(), pin.size(), pin.begin());
    return pin;
}

std::vector<std::uint8_t> pair_nonce(std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    // A length of zero gives an empty result without using the generator. A failure throws,
    // because the vector would otherwise go out still holding zeros.
    if (length > 0 && RAND_bytes(bytes.data(), static_cast<int>(length)) != 1) {
        throw std::runtime_error("the random generator failed");
    }
    return bytes;
}

app::CertificatePin PeerCrypto::certificate_pin(std::string_view pem) {
    // The infra:: prefix is needed here and in the methods below: without it the name would find
    // the method itself, which would call itself without end.
    return infra::certificate_pin(pem);
}

domain::Sensitive PeerCrypto::envelope_key(std::span<const std::uint8_t> joiner_half,
                                           std::span<const std::uint8_t> host_half,
                                           std::span<const std::uint8_t> client_nonce,
                                           std::span<const std::uint8_t> server_nonce) {
    return infra::envelope_key(joiner_half, host_half, client_nonce, server_nonce);
}

domain::Sensitive PeerCrypto::mint_peer_token() {
    return infra::mint_peer_token();
}

std::vector<std::uint8_t> PeerCrypto::pair_nonce(std::size_t length) {
    return infra::pair_nonce(length);
}

}  // namespace velmarin::infra
