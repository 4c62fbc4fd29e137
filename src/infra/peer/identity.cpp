/*
 * Creates the key and self-signed certificate that a workstation presents to its peers.
 * make_peer_identity generates the key, builds the alternative names from peer_dns_name, fills in
 * and signs the certificate, then writes both as PEM through memory buffers. Every step reports
 * failure as a text starting with its stage, and the owning pointers free whatever was made so far
 * on each early return. Nothing is stored here, so each successful call gives a new identity.
 */
#include "infra/peer/identity.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>

#include "domain/utf8.hpp"

namespace velmarin::infra {

namespace {

// The free function is part of the type, so the deleter holds no data and can't be left unset.
template <typename T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Freer<T, Free>>;

using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using Certificate = Owned<X509, X509_free>;
using Extension = Owned<X509_EXTENSION, X509_EXTENSION_free>;
using Bio = Owned<BIO, BIO_free_all>;

constexpr std::time_t kNotBefore = 1'577'836'800;  // 2020-01-01 00:00:00 UTC
constexpr std::chrono::hours kLifetime{24 * 3650};

// The library's own text for the newest failure it queued.
std::string failure(std::string_view stage) {
    std::string text(stage);
    text += ": ";
    // Zero means that the queue was empty, so the text still gets a cause after its stage.
    const unsigned long code = ERR_get_error();
    if (code == 0) {
        text += "the cryptography library gave no reason";
    } else {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += buffer;
    }
    // Entries left in this thread's queue would otherwise turn up as the cause of a later,
    // unrelated failure.
    ERR_clear_error();
    return text;
}

std::expected<std::string, std::string> pem_text(BIO* bio, std::string_view stage) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    if (length <= 0 || data == nullptr) {
        return std::unexpected(failure(stage));
    }
    // The data still belongs to the BIO and goes when it is freed, so the caller gets a copy.
    return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

// Replaces character by character, then trims. "Büro PC" gives "b-ro-pc": the two bytes of "ü" are
// one character and become one "-". Dashes are trimmed last because replaced characters at either
// end leave them too, as in "(Lab)", which gives "lab".
std::string peer_dns_name(std::string_view machine_name) {
    std::string name;
    name.reserve(machine_name.size());
    std::string_view rest = machine_name;
    while (!rest.empty()) {
        const auto point = domain::decode_utf8(rest);
        const std::size_t length = point ? point->length : 1;
        const unsigned char c = static_cast<unsigned char>(rest.front());
        if (length == 1 && c >= '0' && c <= '9') {
            name.push_back(static_cast<char>(c));
        } else if (length == 1 && c >= 'A' && c <= 'Z') {
            name.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (length == 1 && c >= 'a' && c <= 'z') {
            name.push_back(static_cast<char>(c));
        } else {
            name.push_back('-');
        }
        rest.remove_prefix(length);
    }
    const auto first = name.find_first_not_of('-');
    if (first == std::string::npos) {
        return "velmarin-peer";
    }
    return name.substr(first, name.find_last_not_of('-') - first + 1);
}

std::expected<PeerIdentity, std::string> make_peer_identity(std::string_view machine_name) {
    // Errors queued earlier on this thread by other code would be reported as the cause of a
    // failure here.
    ERR_clear_error();
    Key key(EVP_EC_gen("P-256"));
    if (!key) {
        return std::unexpected(failure("a peer key"));
    }

    Certificate certificate(X509_new());
    // Versions are counted from zero, so 2 is X.509 v3, the first version that allows the
    // extension added below.
    if (!certificate || X509_set_version(certificate.get(), 2) != 1) {
        return std::unexpected(failure("the peer names"));
    }

    // The DNS name holds only a-z, 0-9 and "-", so it cannot change the meaning of the text.
    const std::string names = "DNS:" + peer_dns_name(machine_name) + ",IP:127.0.0.1";
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Subject and issuer are the same certificate, as it signs itself.
    X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
    Extension alt_names(
        X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, names.c_str()));
    if (!alt_names) {
        return std::unexpected(failure("the machine name"));
    }

    // The common name is the machine name as it stands, any length, any characters.
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    const auto now = std::chrono::system_clock::now();
    const std::time_t not_after = std::chrono::system_clock::to_time_t(
        now + std::chrono::duration_cast<std::chrono::system_clock::duration>(kLifetime));
    Owned<BIGNUM, BN_free> serial(BN_new());
    // The chain stops at the first failing call, and its order matters. The issuer is a copy of
    // the subject, so both name entries come before it. The signature covers every other field, so
    // it comes last; a field set after it would leave a certificate that doesn't verify. The
    // machine name goes in with its size, because a string_view need not end in a zero, while -1
    // lets the library measure the literal. A serial below 2^127 is positive and fits in 16 bytes.
    const bool made =
        X509_NAME_add_entry_by_NID(subject, NID_commonName, V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char*>(machine_name.data()),
                                   static_cast<int>(machine_name.size()), -1, 0) == 1 &&
        X509_NAME_add_entry_by_NID(subject, NID_organizationName, V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char*>("Velmarin"), -1, -1,
                                   0) == 1 &&
        X509_set_issuer_name(certificate.get(), subject) == 1 && serial &&
        BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) != nullptr &&
        ASN1_TIME_set(X509_getm_notBefore(certificate.get()), kNotBefore) != nullptr &&
        ASN1_TIME_set(X509_getm_notAfter(certificate.get()), not_after) != nullptr &&
        X509_set_pubkey(certificate.get(), key.get()) == 1 &&
        X509_add_ext(certificate.get(), alt_names.get(), -1) == 1 &&
        X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0;
    if (!made) {
        return std::unexpected(failure("the peer certificate"));
    }

    Bio certificate_bio(BIO_new(BIO_s_mem()));
    if (!certificate_bio || PEM_write_bio_X509(certificate_bio.get(), certificate.get()) != 1) {
        return std::unexpected(failure("the peer certificate"));
    }
    auto certificate_pem = pem_text(certificate_bio.get(), "the peer certificate");
    if (!certificate_pem) {
        return std::unexpected(certificate_pem.error());
    }
    // PKCS#8, unencrypted: the client keeps it in its credential store.
    Bio key_bio(BIO_new(BIO_s_secmem()));
    // The null cipher and password arguments are what leave the PEM unencrypted and keep the
    // library from asking for a passphrase.
    if (!key_bio || PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                             nullptr) != 1) {
        return std::unexpected(failure("a peer key"));
    }
    auto key_pem = pem_text(key_bio.get(), "a peer key");
    if (!key_pem) {
        return std::unexpected(key_pem.error());
    }
    return PeerIdentity{.certificate_pem = std::move(*certificate_pem),
                        .key_pem = domain::Sensitive(std::move(*key_pem))};
}

}  // namespace velmarin::infra
