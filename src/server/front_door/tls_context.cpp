/*
 * Builds the context in a fixed order: leaf certificate, rest of the chain, private key, then
 * protocol, cipher and ALPN settings. The leaf goes in before the key because the key is checked
 * against it. A checked step that fails returns the library's error text, and the shared pointer
 * frees the half-built context. select_h2 runs later, during handshakes, when a client offers
 * protocols.
 */
#include "server/front_door/tls_context.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>

#include "infra/identity/openssl.hpp"

namespace velmarin::server {

namespace {

// Why the TLS library failed, from its error queue.
std::string tls_reason() {
    return infra::ossl::error_text("the TLS library gave no reason");
}

// The offer is a list of names, each after a byte with its length; the answer points into that
// same buffer, so nothing is allocated.
int select_h2(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
              unsigned int in_length, void*) {
    // An offer of http/1.1 then h2 is 12 bytes: the first length, 8, moves `at` to 9, where length
    // 2 ends at exactly 12 and matches.
    for (unsigned int at = 0; at < in_length; at += 1u + in[at]) {
        const unsigned length = in[at];
        if (at + 1 + length <= in_length && length == 2 && std::memcmp(in + at + 1, "h2", 2) == 0) {
            *out = in + at + 1;
            *out_length = 2;
            return SSL_TLSEXT_ERR_OK;
        }
    }
    // An offer without h2 ends the handshake with an alert instead of going on with no protocol
    // agreed.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

std::expected<std::shared_ptr<ssl_ctx_st>, std::string> server_tls_context(
    std::string_view chain_pem, std::string_view key_pem) {
    // The queue belongs to the thread, so an error left by earlier work could otherwise be given
    // as the reason here.
    ERR_clear_error();
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
    if (!context) {
        return std::unexpected(tls_reason());
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> chain(
        BIO_new_mem_buf(chain_pem.data(), int(chain_pem.size())), &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> leaf(
        chain ? PEM_read_bio_X509(chain.get(), nullptr, infra::ossl::no_passphrase, nullptr)
              : nullptr,
        &X509_free);
    // The context takes its own reference, so `leaf` still frees the one it holds.
    if (!leaf || SSL_CTX_use_certificate(context.get(), leaf.get()) != 1) {
        return std::unexpected(tls_reason());
    }
    while (X509* next =
               PEM_read_bio_X509(chain.get(), nullptr, infra::ossl::no_passphrase, nullptr)) {
        if (SSL_CTX_add0_chain_cert(context.get(), next) != 1) {
            // The context owns the certificate only once add0 succeeds; after a failure it is
            // still ours to free.
            X509_free(next);
            return std::unexpected(tls_reason());
        }
    }
    ERR_clear_error();  // the end of the chain reads as an error
    std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
        BIO_new_mem_buf(key_pem.data(), int(key_pem.size())), &BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        key_bio
            ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, infra::ossl::no_passphrase, nullptr)
            : nullptr,
        &EVP_PKEY_free);
    if (!key || SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1 ||
        SSL_CTX_check_private_key(context.get()) != 1) {
        return std::unexpected(tls_reason());
    }
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    // Under TLS 1.2 the forward-secret AEAD suites alone, the ones gRPC's own TLS offers.
    if (SSL_CTX_set_cipher_list(context.get(),
                                "ECDHE-ECDSA-AES128-GCM-SHA256:"
                                "ECDHE-ECDSA-AES256-GCM-SHA384:"
                                "ECDHE-RSA-AES128-GCM-SHA256:"
                                "ECDHE-RSA-AES256-GCM-SHA384") != 1) {
        return std::unexpected(tls_reason());
    }
    SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // Idle connections keep no read and write buffers of their own.
    SSL_CTX_set_mode(context.get(), SSL_MODE_ENABLE_PARTIAL_WRITE |
                                        SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                        SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_alpn_select_cb(context.get(), select_h2, nullptr);
    return context;
}

}  // namespace velmarin::server
