#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Owning handles for the OpenSSL objects the identity adapters use, and the key and PEM helpers
// they share.
namespace velmarin::infra::ossl {

template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};

using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using X509ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using GeneralNames = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using Asn1Integer = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER_free>>;
using Asn1Time = std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME_free>>;
using Asn1OctetString = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;
using BasicConstraints = std::unique_ptr<BASIC_CONSTRAINTS, Deleter<BASIC_CONSTRAINTS_free>>;

// The oldest error on this thread's OpenSSL error queue as text (the queue is emptied), or
// `fallback` when the queue holds none.
std::string error_text(std::string_view fallback = "unknown error");

// The passphrase callback of every PEM read: it gives none. Without one, OpenSSL asks for the
// passphrase of an encrypted block on the process's terminal, where a server started at a
// terminal would wait for ever; an encrypted block fails to read instead. A `user` that is not
// null points to a bool set when a passphrase was asked for.
int no_passphrase(char* buffer, int size, int writing, void* asked);

// A new ECDSA P-256 key pair.
std::expected<Pkey, std::string> generate_p256_key();

// The private key as PKCS#8 PEM, lines of 64 characters each ended by a line feed.
std::expected<std::string, std::string> private_key_pem(EVP_PKEY* key);

// The first PEM private key in the text; an encrypted one is refused, never asked about.
std::expected<Pkey, std::string> read_private_key(std::string_view pem);

// Only the public half of the key pair.
std::expected<Pkey, std::string> public_half(EVP_PKEY* key);

// True for a P-256 (prime256v1) key.
bool is_p256(EVP_PKEY* key);

std::expected<std::string, std::string> certificate_pem(X509* certificate);

// The DER inside the first PEM block of the text, read leniently (CR LF line ends, stray
// characters in the body); empty when the text holds no PEM block.
std::vector<std::uint8_t> pem_der(std::string_view pem);

X509Ptr parse_der_certificate(const std::vector<std::uint8_t>& der);

}  // namespace velmarin::infra::ossl
