/*
 * Wraps the OpenSSL calls for making, reading and writing keys and certificates, using in-memory
 * BIOs for text and owning types for results. OpenSSL leaves the causes of failures in a queue per
 * thread; error_text turns one into a message and empties the queue, so that no entry is blamed
 * for a later failure. Keys are read by OpenSSL's own PEM reader, while pem_der unpacks
 * certificate text leniently and its bytes can go on to parse_der_certificate.
 */
#include "infra/identity/openssl.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "infra/text.hpp"

namespace velmarin::infra::ossl {

std::string error_text(std::string_view fallback) {
    // Takes the oldest entry, usually the one closest to the root cause, and drops the rest. A
    // zero code means the queue was empty, and only then is the fallback used.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return std::string(fallback);
    }
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

// Without a callback OpenSSL would prompt for a passphrase on the terminal. The -1 makes the read
// fail instead, and `asked`, when given, tells the caller why.
int no_passphrase(char*, int, int, void* asked) {
    if (asked != nullptr) {
        *static_cast<bool*>(asked) = true;
    }
    return -1;
}

std::expected<Pkey, std::string> generate_p256_key() {
    Pkey key(EVP_EC_gen("P-256"));
    if (!key) {
        return std::unexpected(error_text("the key pair could not be made"));
    }
    return key;
}

namespace {

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // The memory belongs to the BIO, so the text is copied out before the BIO is freed.
    return std::string(data, static_cast<std::size_t>(length));
}

Bio read_bio(std::string_view text) {
    return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

std::expected<std::string, std::string> private_key_pem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return std::unexpected(error_text("the key could not be written"));
    }
    return bio_text(bio.get());
}

std::expected<Pkey, std::string> read_private_key(std::string_view pem) {
    // The BIO takes its length as an int, so longer text is refused before read_bio casts the
    // size.
    if (pem.size() > static_cast<std::size_t>(INT32_MAX)) {
        return std::unexpected("the key text is too long");
    }
    ERR_clear_error();
    Bio bio = read_bio(pem);
    bool asked = false;
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, &asked));
    // The flag tells a protected key from damaged text, as both come back as a null key.
    if (!key && asked) {
        ERR_clear_error();
        return std::unexpected(
            "the key is protected by a passphrase; this server reads only keys without one");
    }
    if (!key) {
        return std::unexpected(error_text("no private key in the text"));
    }
    return key;
}

std::expected<Pkey, std::string> public_half(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    if (length <= 0) {
        return std::unexpected(error_text("the public key could not be derived"));
    }
    // d2i_PUBKEY moves the pointer it is given, so it gets a copy and `der` still marks the start
    // of the buffer to free. Going through the public encoding leaves the private part behind.
    const unsigned char* cursor = der;
    Pkey pub(d2i_PUBKEY(nullptr, &cursor, length));
    OPENSSL_free(der);
    if (!pub) {
        return std::unexpected(error_text("the public key could not be read"));
    }
    return pub;
}

bool is_p256(EVP_PKEY* key) {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) {
        return false;
    }
    char group[64] = {};
    std::size_t length = 0;
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1) {
        return false;
    }
    const std::string_view name(group, length);
    // Both names stand for the same curve, which OpenSSL may report under either.
    return name == "prime256v1" || name == "P-256";
}

std::expected<std::string, std::string> certificate_pem(X509* certificate) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) {
        return std::unexpected(error_text("the certificate could not be written"));
    }
    return bio_text(bio.get());
}

std::vector<std::uint8_t> pem_der(std::string_view pem) {
    std::string body;
    body.reserve(pem.size());
    while (!pem.empty()) {
        // A last line without a newline gives npos: substr then takes all that is left, and the
        // whole remainder is removed, which ends the loop.
        const auto end = pem.find('\n');
        std::string_view line = pem.substr(0, end);
        pem.remove_prefix(end == std::string_view::npos ? pem.size() : end + 1);
        if (!line.starts_with("-----")) {
            body += line;
        }
    }
    return base64_decode_lenient(body);
}

X509Ptr parse_der_certificate(const std::vector<std::uint8_t>& der) {
    if (der.empty() || der.size() > static_cast<std::size_t>(INT32_MAX)) {
        return nullptr;
    }
    const unsigned char* cursor = der.data();
    X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    // Callers learn only that there is no certificate, so the queue is cleared to keep this
    // parse's errors out of a later error_text.
    ERR_clear_error();
    return certificate;
}

}  // namespace velmarin::infra::ossl
