#include "infra/peer/identity.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "infra/peer/proof.hpp"

namespace {

using velmarin::infra::make_peer_identity;
using velmarin::infra::peer_dns_name;

struct Read {
    std::unique_ptr<X509, decltype(&X509_free)> certificate{nullptr, &X509_free};
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
};

Read read(const velmarin::infra::PeerIdentity& identity) {
    Read out;
    std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
        BIO_new_mem_buf(identity.certificate_pem.data(),
                        static_cast<int>(identity.certificate_pem.size())),
        &BIO_free);
    out.certificate.reset(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    const auto& key = identity.key_pem.expose();
    std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
        BIO_new_mem_buf(key.data(), static_cast<int>(key.size())), &BIO_free);
    out.key.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    return out;
}

std::string entry(X509_NAME* name, int nid) {
    const int at = X509_NAME_get_index_by_NID(name, nid, -1);
    if (at < 0) {
        return "<none>";
    }
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                       static_cast<std::size_t>(ASN1_STRING_length(data)));
}

std::vector<std::string> alt_names(X509* certificate) {
    std::vector<std::string> out;
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_DNS) {
            out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(
                                       ASN1_STRING_get0_data(name->d.dNSName))));
        } else if (name->type == GEN_IPADD) {
            const unsigned char* ip = ASN1_STRING_get0_data(name->d.iPAddress);
            out.push_back("IP:" + std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." +
                          std::to_string(ip[2]) + "." + std::to_string(ip[3]));
        }
    }
    GENERAL_NAMES_free(names);
    return out;
}

TEST(PeerDnsName, FollowsTheMachineName) {
    const std::pair<std::string, std::string> cases[] = {
        {"Front Desk 2", "front-desk-2"},
        {"--B\xC3\xBCro--", "b-ro"},
        {"!!!", "velmarin-peer"},
        {"", "velmarin-peer"},
        {"a..b", "a--b"},
        {"\xE6\x97\xA5\xE6\x9C\xAC", "velmarin-peer"},
        {"PC\xF0\x9F\x98\x80"
         "7",
         "pc-7"},
        {"x\xFF\xFEy", "x--y"},  // bytes that are not UTF-8: one "-" each
    };
    for (const auto& [name, dns] : cases) {
        EXPECT_EQ(peer_dns_name(name), dns) << name;
    }
}

TEST(MakePeerIdentity, MakesASelfSignedP256Certificate) {
    const auto made = make_peer_identity("Front Desk 2");
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_TRUE(made->certificate_pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
    EXPECT_TRUE(made->certificate_pem.ends_with("-----END CERTIFICATE-----\n"));
    EXPECT_TRUE(made->key_pem.expose().starts_with("-----BEGIN PRIVATE KEY-----\n"));
    const auto got = read(*made);
    ASSERT_TRUE(got.certificate && got.key);

    X509* cert = got.certificate.get();
    EXPECT_EQ(entry(X509_get_subject_name(cert), NID_commonName), "Front Desk 2");
    EXPECT_EQ(entry(X509_get_subject_name(cert), NID_organizationName), "Velmarin");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
    EXPECT_EQ(alt_names(cert), (std::vector<std::string>{"DNS:front-desk-2", "IP:127.0.0.1"}));
    EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_verify(cert, got.key.get()), 1);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert), got.key.get()), 1);
    char group[32] = {};
    EVP_PKEY_get_group_name(got.key.get(), group, sizeof group, nullptr);
    EXPECT_STREQ(group, "prime256v1");

    std::tm tm{};
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(cert), &tm), 1);
    EXPECT_EQ(timegm(&tm), 1'577'836'800);
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm), 1);
    const auto lifetime = timegm(&tm) - std::time(nullptr);
    EXPECT_NEAR(static_cast<double>(lifetime), 3650.0 * 86400, 120);

    for (std::string_view pem :
         {std::string_view(made->certificate_pem), std::string_view(made->key_pem.expose())}) {
        std::size_t start = 0;
        while (start < pem.size()) {
            const auto end = pem.find('\n', start);
            ASSERT_NE(end, std::string::npos);
            EXPECT_LE(end - start, 64u);
            start = end + 1;
        }
    }
}

TEST(MakePeerIdentity, TakesAnyNameAndMakesANewPairEachTime) {
    const std::string long_name(300, 'x');
    for (const std::string& name :
         {std::string("--B\xC3\xBCro--"), std::string("!!!"), long_name}) {
        const auto made = make_peer_identity(name);
        ASSERT_TRUE(made.has_value()) << made.error();
        const auto got = read(*made);
        ASSERT_TRUE(got.certificate);
        EXPECT_EQ(entry(X509_get_subject_name(got.certificate.get()), NID_commonName), name);
    }
    const auto a = make_peer_identity("velmarin");
    const auto b = make_peer_identity("velmarin");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->certificate_pem, b->certificate_pem);
    EXPECT_NE(a->key_pem, b->key_pem);
    EXPECT_NE(velmarin::infra::certificate_pin(a->certificate_pem),
              velmarin::infra::certificate_pin(b->certificate_pem));
}

}  // namespace
