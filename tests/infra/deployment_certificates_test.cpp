#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "infra/identity/deployment.hpp"
#include "infra/identity/openssl.hpp"

namespace velmarin::infra {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

constexpr std::int64_t kMadeAt = 1'765'000'000;
constexpr std::int64_t kTenYears = 315'360'000;
constexpr EnrolmentSecret kSecret = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

std::chrono::system_clock::time_point at_second(std::int64_t s) {
    return std::chrono::system_clock::time_point(seconds(s));
}

struct Authority {
    std::string key_pem;
    std::string certificate_pem;
};

Authority make_authority(std::int64_t now = kMadeAt) {
    auto key = ossl::generate_p256_key();
    auto certificate = make_authority_certificate(key->get(), sys_seconds(seconds(now)));
    EXPECT_TRUE(certificate) << certificate.error();
    return {.key_pem = *ossl::private_key_pem(key->get()),
            .certificate_pem = certificate.value_or("")};
}

Deployment deployment_with(const Authority& authority, std::string id = "0a1b2c3d") {
    return Deployment(std::move(id), kSecret, "", authority.certificate_pem, authority.key_pem);
}

ossl::X509Ptr read_pem(std::string_view pem) {
    ossl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return ossl::X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::vector<ossl::X509Ptr> read_chain(std::string_view pem) {
    ossl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    std::vector<ossl::X509Ptr> chain;
    while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        chain.emplace_back(c);
    }
    return chain;
}

// Each entry as (type, value): "CN=<UTF8String text>" etc.
std::vector<std::string> name_entries(const X509_NAME* name) {
    std::vector<std::string> entries;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        entries.push_back(
            std::string(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)))) + "=" +
            std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                        static_cast<std::size_t>(ASN1_STRING_length(value))) +
            (ASN1_STRING_type(value) == V_ASN1_UTF8STRING ? "" : " (not UTF8String)"));
    }
    return entries;
}

std::int64_t unix_time(const ASN1_TIME* time) {
    std::tm parts{};
    ASN1_TIME_to_tm(time, &parts);
    return timegm(&parts);
}

std::vector<std::uint8_t> der_of(X509* certificate) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    std::vector<std::uint8_t> bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

std::string with_crlf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

TEST(AuthorityCertificate, CarriesExactlyTheFieldsWorkstationsRelyOn) {
    const auto authority = make_authority();
    // PEM written in lines of 64 characters, each ended by a single line feed.
    std::string_view text = authority.certificate_pem;
    ASSERT_TRUE(text.starts_with("-----BEGIN CERTIFICATE-----\n"));
    ASSERT_TRUE(text.ends_with("-----END CERTIFICATE-----\n"));
    EXPECT_EQ(text.find('\r'), std::string_view::npos);

    auto certificate = read_pem(authority.certificate_pem);
    ASSERT_TRUE(certificate);
    X509* c = certificate.get();
    EXPECT_EQ(X509_get_version(c), X509_VERSION_3);
    const std::vector<std::string> name = {"CN=Velmarin deployment authority", "O=Velmarin"};
    EXPECT_EQ(name_entries(X509_get_subject_name(c)), name);
    EXPECT_EQ(name_entries(X509_get_issuer_name(c)), name);
    EXPECT_EQ(unix_time(X509_get0_notBefore(c)), 1'577'836'800);
    EXPECT_EQ(unix_time(X509_get0_notAfter(c)), kMadeAt + kTenYears);
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(c)), V_ASN1_UTCTIME);
    EXPECT_EQ(X509_get_signature_nid(c), NID_ecdsa_with_SHA256);

    // Self-signed by its own key.
    ossl::Pkey public_key(X509_get_pubkey(c));
    EXPECT_EQ(X509_verify(c, public_key.get()), 1);
    EXPECT_TRUE(ossl::is_p256(public_key.get()));

    // Extensions, in order: keyUsage, subjectKeyIdentifier, basicConstraints; nothing else.
    ASSERT_EQ(X509_get_ext_count(c), 3);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(c, 0))), NID_key_usage);
    EXPECT_TRUE(X509_EXTENSION_get_critical(X509_get_ext(c, 0)));
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(c, 1))),
              NID_subject_key_identifier);
    EXPECT_FALSE(X509_EXTENSION_get_critical(X509_get_ext(c, 1)));
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(c, 2))), NID_basic_constraints);
    EXPECT_TRUE(X509_EXTENSION_get_critical(X509_get_ext(c, 2)));
    EXPECT_EQ(X509_get_key_usage(c),
              static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN | KU_CRL_SIGN));
    ossl::BasicConstraints constraints(static_cast<BASIC_CONSTRAINTS*>(
        X509_get_ext_d2i(c, NID_basic_constraints, nullptr, nullptr)));
    ASSERT_TRUE(constraints);
    EXPECT_TRUE(constraints->ca);
    EXPECT_EQ(ASN1_INTEGER_get(constraints->pathlen), 0);

    // Key id: SHA-256 of the SubjectPublicKeyInfo, not OpenSSL's SHA-1 default.
    unsigned char* spki = nullptr;
    const int spki_length = i2d_PUBKEY(public_key.get(), &spki);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(spki, static_cast<std::size_t>(spki_length), digest);
    OPENSSL_free(spki);
    const ASN1_OCTET_STRING* key_id = X509_get0_subject_key_id(c);
    ASSERT_NE(key_id, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(key_id->data, key_id->data + key_id->length),
              std::vector<std::uint8_t>(digest, digest + 20));

    // Serial: SHA-256 of the raw point, first 20 bytes, top bit cleared.
    unsigned char point[65];
    std::size_t point_length = 0;
    EVP_PKEY_get_octet_string_param(public_key.get(), "encoded-pub-key", point, sizeof point,
                                    &point_length);
    ASSERT_EQ(point_length, 65u);
    SHA256(point, point_length, digest);
    digest[0] &= 0x7F;
    ossl::Bignum expected_serial(BN_bin2bn(digest, 20, nullptr));
    ossl::Bignum serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(c), nullptr));
    EXPECT_EQ(BN_cmp(serial.get(), expected_serial.get()), 0);
}

TEST(AuthorityCertificate, AnEndPastTheYear9999BecomesTheEpoch) {
    auto key = ossl::generate_p256_key();
    auto pem = make_authority_certificate(key->get(), sys_seconds(seconds(253'402'300'000)));
    ASSERT_TRUE(pem);
    EXPECT_EQ(certificate_not_after(*pem), sys_seconds(seconds(0)));
}

TEST(Deployment, PinExpiryAndRenewalComeFromTheStoredAuthority) {
    const auto authority = make_authority();
    const auto deployment = deployment_with(authority);
    auto certificate = read_pem(authority.certificate_pem);
    const auto der = der_of(certificate.get());
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der.data(), der.size(), digest);
    CertificatePin pin;
    std::copy_n(digest, pin.size(), pin.begin());
    EXPECT_EQ(deployment.authority_pin(), pin);
    EXPECT_EQ(deployment_with({.key_pem = authority.key_pem,
                               .certificate_pem = with_crlf(authority.certificate_pem)})
                  .authority_pin(),
              pin);

    const sys_seconds end{seconds(kMadeAt + kTenYears)};
    EXPECT_EQ(deployment.authority_expires_at(), end);
    EXPECT_TRUE(deployment.renewal_due(end - seconds(7'776'000)));
    EXPECT_FALSE(deployment.renewal_due(end - seconds(7'776'001)));

    const auto code = decode_enrolment_code(deployment.enrolment_code());
    ASSERT_TRUE(code);
    EXPECT_EQ(code->secret, kSecret);
    EXPECT_EQ(code->pin, pin);
}

TEST(Deployment, AnUnreadableAuthorityHasNoExpiryAndIssuesNothing) {
    auto authority = make_authority();
    authority.certificate_pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    const auto deployment = deployment_with(authority);
    EXPECT_EQ(deployment.authority_expires_at(), std::nullopt);
    EXPECT_FALSE(deployment.renewal_due(at_second(kMadeAt)));
    auto issued = issue_server_certificate(deployment, {"localhost"});
    ASSERT_FALSE(issued);
    EXPECT_TRUE(issued.error().starts_with("the authority certificate: ")) << issued.error();
}

TEST(Deployment, AnAuthorityThatEndedBefore1970HasNoExpiry) {
    auto key = ossl::generate_p256_key();
    auto pem = make_authority_certificate(key->get(), sys_seconds(seconds(kMadeAt)));
    auto certificate = read_pem(*pem);
    ASN1_TIME_set(X509_getm_notAfter(certificate.get()), -86'400 * 365);
    X509_sign(certificate.get(), key->get(), EVP_sha256());
    const auto rewritten = ossl::certificate_pem(certificate.get());
    EXPECT_EQ(certificate_not_after(*rewritten), std::nullopt);
}

TEST(Deployment, MatchesOnlyTheSecretInConstantTimeWhateverThePin) {
    const auto deployment = deployment_with(make_authority());
    CertificatePin other_pin;
    other_pin.fill(7);
    EnrolmentSecret other_secret = kSecret;
    other_secret[11] ^= 1;
    EXPECT_TRUE(deployment.matches(deployment.enrolment_code()));
    EXPECT_TRUE(deployment.matches(encode_enrolment_code(kSecret, other_pin)));
    EXPECT_FALSE(
        deployment.matches(encode_enrolment_code(other_secret, deployment.authority_pin())));
    EXPECT_FALSE(deployment.matches(""));
    EXPECT_FALSE(deployment.matches(" - - "));
}

TEST(ServerCertificate, NamesItsDeploymentAndEveryServerNameAndChainsToTheAuthority) {
    const auto authority = make_authority();
    const auto deployment = deployment_with(authority, "feedf00d");
    auto issued =
        issue_server_certificate(deployment, {"host1", "localhost", "127.0.0.1", "::1", "host1"});
    ASSERT_TRUE(issued) << issued.error();
    ASSERT_TRUE(issued->chain_pem.ends_with(authority.certificate_pem));
    auto chain = read_chain(issued->chain_pem);
    ASSERT_EQ(chain.size(), 2u);
    X509* server = chain[0].get();

    EXPECT_EQ(name_entries(X509_get_subject_name(server)),
              (std::vector<std::string>{"CN=Velmarin server feedf00d", "O=Velmarin"}));
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(server), X509_get_subject_name(chain[1].get())),
              0);
    EXPECT_EQ(unix_time(X509_get0_notBefore(server)), 1'577'836'800);
    EXPECT_EQ(unix_time(X509_get0_notAfter(server)), kMadeAt + kTenYears - 86'400);
    ASSERT_EQ(X509_get_ext_count(server), 1);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(server, 0))),
              NID_subject_alt_name);

    ossl::GeneralNames names(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(server, NID_subject_alt_name, nullptr, nullptr)));
    ASSERT_TRUE(names);
    std::vector<std::string> seen;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        const ASN1_STRING* value = name->type == GEN_DNS ? name->d.dNSName : name->d.iPAddress;
        seen.push_back(
            (name->type == GEN_DNS ? "dns:" : "ip" + std::to_string(value->length) + ":") +
            std::string(reinterpret_cast<const char*>(value->data),
                        static_cast<std::size_t>(value->length)));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "dns:host1", "dns:localhost", std::string("ip4:\x7f\0\0\x01", 8),
                        "ip16:" + std::string(15, '\0') + "\x01", "dns:host1"}));

    // The authority vouches for it, and the key is the certificate's.
    ossl::Pkey ca_public(X509_get_pubkey(chain[1].get()));
    EXPECT_EQ(X509_verify(server, ca_public.get()), 1);
    auto key = ossl::read_private_key(issued->key_pem);
    ASSERT_TRUE(key);
    EXPECT_EQ(X509_check_private_key(server, key->get()), 1);
    EXPECT_TRUE(issued->key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));

    // A new key and so a new serial at every issue.
    auto again = issue_server_certificate(deployment, {"host1"});
    ASSERT_TRUE(again);
    EXPECT_NE(again->key_pem, issued->key_pem);
    EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(server),
                               X509_get0_serialNumber(read_pem(again->chain_pem).get())),
              0);
}

TEST(ServerCertificate, OnlyWholeAddressesBecomeIpAddresses) {
    const auto deployment = deployment_with(make_authority());
    const std::vector<std::string> dns_names = {"1.2.3",           "1.2.3.4.5", "01.2.3.4",
                                                "1.2.3.256",       "[::1]",     "fe80::1%eth0",
                                                "10.0.0.5.nip.io", ""};
    auto issued = issue_server_certificate(deployment, dns_names);
    ASSERT_TRUE(issued) << issued.error();
    ossl::GeneralNames names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(
        read_pem(issued->chain_pem).get(), NID_subject_alt_name, nullptr, nullptr)));
    ASSERT_EQ(sk_GENERAL_NAME_num(names.get()), static_cast<int>(dns_names.size()));
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        EXPECT_EQ(sk_GENERAL_NAME_value(names.get(), i)->type, GEN_DNS) << dns_names[i];
    }
}

TEST(ServerCertificate, FailuresNameWhatFailed) {
    const auto authority = make_authority();
    struct Case {
        Authority authority;
        std::vector<std::string> names;
        std::string prefix;
    };
    const Case cases[] = {
        {.authority = authority, .names = {"praxis-m\xc3\xbcller"}, .prefix = "the server names: "},
        {.authority = {.key_pem = "junk", .certificate_pem = authority.certificate_pem},
         .names = {"a"},
         .prefix = "the authority key: "},
        {.authority = {.key_pem = authority.key_pem, .certificate_pem = "junk"},
         .names = {"a"},
         .prefix = "the authority certificate: "},
    };
    for (const auto& c : cases) {
        auto issued = issue_server_certificate(deployment_with(c.authority), c.names);
        ASSERT_FALSE(issued) << c.prefix;
        EXPECT_TRUE(issued.error().starts_with(c.prefix)) << issued.error();
    }
}

TEST(Deployment, TheStoredSecretMustBeTwentyFourHexDigits) {
    EXPECT_EQ(parse_enrolment_secret("0102030405060708090a0b0c"), kSecret);
    EXPECT_EQ(parse_enrolment_secret("0102030405060708090A0B0C"), kSecret);
    for (std::string_view bad : {"", "0102030405060708090a0b0", "0102030405060708090a0b0c0",
                                 "0102030405060708090a0b0g", "0102030405060708090a0b c"}) {
        EXPECT_EQ(parse_enrolment_secret(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace velmarin::infra
