/*
 * Builds two kinds of X.509 certificate with OpenSSL: a self-signed authority, and server
 * certificates signed with the authority's key. Both paths share the helpers for names, serials
 * and times, and both sign last, because the signature covers every field set before it. The
 * server path reads the authority back from its PEM text, takes the issuer name and the latest end
 * from it, and makes a fresh key on each call. No state is kept between calls, and failures come
 * back as text, for the most part taken from OpenSSL's error queue.
 */
#include "infra/identity/certificates.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <array>
#include <ctime>

#include "infra/identity/openssl.hpp"

namespace velmarin::infra {

namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

// Both kinds of certificate start at this fixed moment rather than at the time of issue, so a
// machine whose clock runs somewhat behind still finds a new one already valid.
constexpr std::int64_t kNotBefore = 1'577'836'800;  // 2020-01-01 00:00:00 UTC
constexpr seconds kAuthorityLifetime{315'360'000};  // 3,650 days
constexpr seconds kServerMargin{86'400};            // a server certificate ends a day earlier
// 9999-12-31 23:59:59 UTC: the last moment a certificate time can hold.
constexpr std::int64_t kLastCertificateSecond = 253'402'300'799;

std::string prefixed(std::string_view prefix, const std::string& cause) {
    return std::string(prefix) + ": " + cause;
}

// The first 20 bytes of SHA-256 over the public key's raw 65-byte point, as a positive integer.
ossl::Asn1Integer serial_from_point(EVP_PKEY* key) {
    // An uncompressed P-256 point is one form byte and two 32-byte coordinates, 65 bytes in all. A
    // key with a longer point does not fit, so the call fails and the caller gets a null serial.
    std::array<unsigned char, 65> point{};
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", point.data(), point.size(),
                                        &length) != 1) {
        return nullptr;
    }
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(point.data(), length, digest.data());
    // With the top bit clear the 20 bytes encode as a DER integer of at most 20 octets, the most a
    // serial may have. A first byte of 0xE3 would need a zero octet before it to stay positive,
    // making 21; here it becomes 0x63.
    digest[0] &= 0x7F;
    ossl::Bignum number(BN_bin2bn(digest.data(), 20, nullptr));
    return number ? ossl::Asn1Integer(BN_to_ASN1_INTEGER(number.get(), nullptr)) : nullptr;
}

// The -1 and 0 append the entry as a separate part of the name, so the order of calls is the order
// in the encoded certificate.
bool add_utf8_entry(X509_NAME* name, int nid, std::string_view value) {
    return X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
}

ossl::X509NamePtr velmarin_name(std::string_view common_name) {
    ossl::X509NamePtr name(X509_NAME_new());
    if (!name || !add_utf8_entry(name.get(), NID_commonName, common_name) ||
        !add_utf8_entry(name.get(), NID_organizationName, "Velmarin")) {
        return nullptr;
    }
    return name;
}

bool set_time(ASN1_TIME* field, std::int64_t unix_seconds) {
    // ASN1_TIME_set picks UTCTime for 1950 to 2049 and GeneralizedTime otherwise.
    return ASN1_TIME_set(field, static_cast<time_t>(unix_seconds)) != nullptr;
}

// `value` must point to the OpenSSL structure that belongs to `nid`, such as an octet string for
// the subject key id or a name list for the alternative names; the void pointer lets the compiler
// check nothing. X509_add_ext stores a copy, so the extension made here is freed on return.
bool add_extension(X509* certificate, int nid, bool critical, void* value) {
    ossl::X509ExtPtr extension(X509V3_EXT_i2d(nid, critical ? 1 : 0, value));
    return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

// Takes the extension in OpenSSL's configuration syntax, where a leading "critical," sets the
// critical flag. No context is passed, so this suits only values that do not refer to the subject
// or issuer certificate.
bool add_conf_extension(X509* certificate, int nid, const char* value) {
    ossl::X509ExtPtr extension(X509V3_EXT_conf_nid(nullptr, nullptr, nid, value));
    return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

// SHA-256 where OpenSSL would use SHA-1: the first 20 bytes over the DER SubjectPublicKeyInfo.
bool add_subject_key_id(X509* certificate, EVP_PKEY* key) {
    // A null pointer makes i2d_PUBKEY allocate the buffer itself, which is why it is released with
    // OPENSSL_free once hashed.
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    if (length <= 0) {
        return false;
    }
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(der, static_cast<std::size_t>(length), digest.data());
    OPENSSL_free(der);
    ossl::Asn1OctetString id(ASN1_OCTET_STRING_new());
    return id && ASN1_OCTET_STRING_set(id.get(), digest.data(), 20) == 1 &&
           add_extension(certificate, NID_subject_key_identifier, false, id.get());
}

std::optional<std::int64_t> unix_time(const ASN1_TIME* time) {
    std::tm parts{};
    // The null check has to come first, because ASN1_TIME_to_tm fills in the current time for a
    // null pointer. The fields it gives are in UTC, hence timegm below, where mktime would shift
    // them by the local time zone.
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(timegm(&parts));
}

// A whole IPv4 address: four decimal numbers from 0 to 255, none with a leading zero.
std::optional<std::array<unsigned char, 4>> ipv4(std::string_view text) {
    std::array<unsigned char, 4> bytes{};
    for (std::size_t part = 0; part < 4; ++part) {
        if (part > 0) {
            if (text.empty() || text.front() != '.') {
                return std::nullopt;
            }
            text.remove_prefix(1);
        }
        std::size_t digits = 0;
        unsigned value = 0;
        // Reading goes on to a fourth digit so that the check below sees and refuses "1234";
        // stopping there also keeps `value` at 9999 or less, far from overflow.
        while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[digits] - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[0] == '0')) {
            return std::nullopt;
        }
        bytes[part] = static_cast<unsigned char>(value);
        text.remove_prefix(digits);
    }
    // Anything left after the fourth number, such as ".5" in "1.2.3.4.5", means the text as a
    // whole is not an address.
    if (!text.empty()) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<std::array<unsigned char, 16>> ipv6(std::string_view text) {
    if (text.size() > INET6_ADDRSTRLEN) {
        return std::nullopt;
    }
    std::array<unsigned char, 16> bytes{};
    // inet_pton needs a terminating zero, which a string_view does not promise, so the text is
    // copied once its length is known to be small.
    const std::string terminated(text);
    if (inet_pton(AF_INET6, terminated.c_str(), bytes.data()) != 1) {
        return std::nullopt;
    }
    return bytes;
}

std::expected<ossl::GeneralNames, std::string> subject_alt_names(
    const std::vector<std::string>& names) {
    ossl::GeneralNames list(sk_GENERAL_NAME_new_null());
    if (!list) {
        return std::unexpected(ossl::error_text());
    }
    for (const auto& text : names) {
        GENERAL_NAME* entry = GENERAL_NAME_new();
        if (entry == nullptr) {
            return std::unexpected(ossl::error_text());
        }
        ASN1_STRING* value = nullptr;
        int type = GEN_DNS;
        if (auto v4 = ipv4(text)) {
            type = GEN_IPADD;
            value = ASN1_OCTET_STRING_new();
            ASN1_OCTET_STRING_set(value, v4->data(), static_cast<int>(v4->size()));
        } else if (auto v6 = ipv6(text)) {
            type = GEN_IPADD;
            value = ASN1_OCTET_STRING_new();
            ASN1_OCTET_STRING_set(value, v6->data(), static_cast<int>(v6->size()));
        } else {
            // A dNSName is an IA5String, which holds only 7-bit characters. The entry is freed by
            // hand on refusal because the list does not own it yet.
            for (unsigned char c : text) {
                if (c > 0x7F) {
                    GENERAL_NAME_free(entry);
                    return std::unexpected("\"" + text +
                                           "\" is neither an address nor an ASCII name");
                }
            }
            value = ASN1_IA5STRING_new();
            ASN1_STRING_set(value, text.data(), static_cast<int>(text.size()));
        }
        // The entry takes over `value` without copying it, and the list then takes over the entry,
        // so neither is freed here.
        GENERAL_NAME_set0_value(entry, type, value);
        sk_GENERAL_NAME_push(list.get(), entry);
    }
    return list;
}

}  // namespace

std::expected<std::string, std::string> make_authority_certificate(EVP_PKEY* ca_key,
                                                                   std::chrono::sys_seconds now) {
    auto fail = [](std::string_view fallback) {
        return std::unexpected(ossl::error_text(fallback));
    };
    std::int64_t not_after = now.time_since_epoch().count() + kAuthorityLifetime.count();
    // An end outside 1970 to 9999 is written as second 0, 1970-01-01. certificate_not_after still
    // returns that as a time, since it refuses only negative values.
    if (not_after < 0 || not_after > kLastCertificateSecond) {
        not_after = 0;
    }
    ossl::X509Ptr certificate(X509_new());
    auto serial = serial_from_point(ca_key);
    auto name = velmarin_name("Velmarin deployment authority");
    if (!certificate || !serial || !name) {
        return fail("the authority certificate could not be made");
    }
    X509* c = certificate.get();
    // Issuer and subject are the same name, and the certificate holds the public half of the key
    // that signs it: together these make it self-signed.
    if (X509_set_version(c, X509_VERSION_3) != 1 || X509_set_serialNumber(c, serial.get()) != 1 ||
        X509_set_issuer_name(c, name.get()) != 1 || X509_set_subject_name(c, name.get()) != 1 ||
        !set_time(X509_getm_notBefore(c), kNotBefore) ||
        !set_time(X509_getm_notAfter(c), not_after) || X509_set_pubkey(c, ca_key) != 1) {
        return fail("the authority certificate could not be made");
    }
    // CA:TRUE and keyCertSign are what let a verifier accept this key as an issuer; without them
    // the server certificates would fail their chain check.
    if (!add_conf_extension(c, NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign") ||
        !add_subject_key_id(c, ca_key) ||
        !add_conf_extension(c, NID_basic_constraints, "critical,CA:TRUE,pathlen:0")) {
        return fail("the authority certificate's extensions could not be made");
    }
    // X509_sign returns the length of the signature, so success is any positive number and not
    // just 1.
    if (X509_sign(c, ca_key, EVP_sha256()) <= 0) {
        return fail("the authority certificate could not be signed");
    }
    return ossl::certificate_pem(c);
}

std::optional<sys_seconds> certificate_not_after(std::string_view pem) {
    // Text that yields no bytes or no certificate ends as a null pointer here, so one check covers
    // both.
    auto certificate = ossl::parse_der_certificate(ossl::pem_der(pem));
    if (!certificate) {
        return std::nullopt;
    }
    auto end = unix_time(X509_get0_notAfter(certificate.get()));
    if (!end || *end < 0) {
        return std::nullopt;
    }
    return sys_seconds(seconds(*end));
}

// The key, the certificate and the names are all read before a new key is generated, so bad input
// is reported before that work is done. Each failure is prefixed with the part it came from.
std::expected<IssuedCertificate, std::string> issue_server_certificate(
    const AuthorityPems& authority, const std::vector<std::string>& names) {
    auto ca_key = ossl::read_private_key(authority.ca_key);
    if (!ca_key) {
        return std::unexpected(prefixed("the authority key", ca_key.error()));
    }

    // The BIO reads the caller's text in place. This is OpenSSL's own PEM reader, while the expiry
    // further down is read from the same text by the lenient one, so the text has to pass both.
    ossl::Bio bio(BIO_new_mem_buf(authority.ca_certificate.data(),
                                  static_cast<int>(authority.ca_certificate.size())));
    ossl::X509Ptr issuer(PEM_read_bio_X509(bio.get(), nullptr, ossl::no_passphrase, nullptr));
    if (!issuer) {
        return std::unexpected(
            prefixed("the authority certificate", ossl::error_text("no certificate in the text")));
    }

    auto alt_names = subject_alt_names(names);
    if (!alt_names) {
        return std::unexpected(prefixed("the server names", alt_names.error()));
    }

    ossl::X509Ptr certificate(X509_new());
    auto subject = velmarin_name("Velmarin server " + std::string(authority.deployment_id));
    // The issuer is copied from the authority's subject because verifiers match the two names when
    // they build the chain.
    if (!certificate || !subject || X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
        X509_set_subject_name(certificate.get(), subject.get()) != 1 ||
        X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuer.get())) != 1 ||
        !set_time(X509_getm_notBefore(certificate.get()), kNotBefore)) {
        return std::unexpected(prefixed("the server certificate", ossl::error_text()));
    }

    const auto authority_end = certificate_not_after(authority.ca_certificate);
    if (!authority_end) {
        return std::unexpected("the authority certificate has no readable expiry");
    }
    // Deriving the end from the authority and not from the time of issue keeps it inside the
    // authority's life however late the certificate is made: an authority ending at second
    // 1,900,000,000 gives 1,899,913,600.
    const std::int64_t not_after = (authority_end->time_since_epoch() - kServerMargin).count();

    auto key = ossl::generate_p256_key();
    if (!key) {
        return std::unexpected(prefixed("a server key", key.error()));
    }
    // The serial comes from the new key, so two certificates for the same names still differ in
    // serial.
    auto serial = serial_from_point(key->get());
    X509* c = certificate.get();
    // Two keys meet here: the certificate carries the new key's public half, and the authority's
    // key signs it.
    if (!serial || X509_set_serialNumber(c, serial.get()) != 1 ||
        !set_time(X509_getm_notAfter(c), not_after) || X509_set_pubkey(c, key->get()) != 1 ||
        !add_extension(c, NID_subject_alt_name, false, alt_names->get()) ||
        X509_sign(c, ca_key->get(), EVP_sha256()) <= 0) {
        return std::unexpected(prefixed("the server certificate", ossl::error_text()));
    }
    auto certificate_text = ossl::certificate_pem(c);
    if (!certificate_text) {
        return std::unexpected(prefixed("the server certificate", certificate_text.error()));
    }
    auto key_text = ossl::private_key_pem(key->get());
    if (!key_text) {
        return std::unexpected(prefixed("a server key", key_text.error()));
    }
    // The server's own certificate goes first, as TLS expects of a chain. OpenSSL ends its PEM
    // with a newline, so the authority's first marker starts on a line of its own.
    return IssuedCertificate{
        .chain_pem = *certificate_text + std::string(authority.ca_certificate),
        .key_pem = *std::move(key_text),
    };
}

}  // namespace velmarin::infra
