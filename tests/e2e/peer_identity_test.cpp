#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>

#include "grpc/health/v1/health.grpc.pb.h"
#include "server_process.hpp"

namespace velmarin::e2e {
namespace {

using namespace std::chrono_literals;

struct Printed {
    int status = -1;
    std::string out;
    std::string certificate;
    std::string key;
};

Printed peer_identity(const TempDir& dir, const std::string& name) {
    ServerProcess process({"--peer-identity", "--data-dir", (dir.path() / "data").string()},
                          {{"COMPUTERNAME", name}, {"NO_COLOR", "1"}},
                          dir.path() / ("stderr-" + std::to_string(::getpid()) + ".txt"));
    Printed printed;
    printed.out = process.read_rest(60s);
    printed.status = process.wait_exit(60s).value_or(-1);
    const auto split = printed.out.find("-----BEGIN PRIVATE KEY-----");
    if (split != std::string::npos) {
        printed.certificate = printed.out.substr(0, split);
        printed.key = printed.out.substr(split);
    }
    return printed;
}

std::unique_ptr<X509, decltype(&X509_free)> certificate_of(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    return {PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free};
}

std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_of(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    return {PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free};
}

TEST(PeerIdentity, PrintsOnlyACertificateAndItsKey) {
    TempDir dir;
    const auto first = peer_identity(dir, "Front Desk 2");
    ASSERT_EQ(first.status, 0) << first.out;
    ASSERT_TRUE(first.certificate.starts_with("-----BEGIN CERTIFICATE-----\n")) << first.out;
    EXPECT_TRUE(first.certificate.ends_with("-----END CERTIFICATE-----\n"));
    EXPECT_TRUE(first.key.ends_with("-----END PRIVATE KEY-----\n"));

    const auto certificate = certificate_of(first.certificate);
    const auto key = key_of(first.key);
    ASSERT_TRUE(certificate && key);
    EXPECT_EQ(X509_check_private_key(certificate.get(), key.get()), 1);
    char common_name[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate.get()), NID_commonName, common_name,
                              sizeof common_name);
    EXPECT_STREQ(common_name, "Front Desk 2");

    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "data" / "logs"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "server.db"));

    const auto second = peer_identity(dir, "Front Desk 2");
    ASSERT_EQ(second.status, 0);
    EXPECT_NE(second.certificate, first.certificate);
    EXPECT_NE(second.key, first.key);
}

// Answers every health check, so the server has a service to serve.
class Healthy final : public grpc::health::v1::Health::Service {
    grpc::Status Check(grpc::ServerContext*, const grpc::health::v1::HealthCheckRequest*,
                       grpc::health::v1::HealthCheckResponse* response) override {
        response->set_status(grpc::health::v1::HealthCheckResponse::SERVING);
        return grpc::Status::OK;
    }
};

// A stock TLS client that trusts exactly this certificate, and nothing else, accepts it on
// 127.0.0.1.
TEST(PeerIdentity, AStockTlsClientAcceptsItOnTheLoopbackAddress) {
    TempDir dir;
    const auto printed = peer_identity(dir, "Front Desk 2");
    ASSERT_EQ(printed.status, 0) << printed.out;

    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back(
        {.private_key = printed.key, .cert_chain = printed.certificate});
    Healthy healthy;
    grpc::ServerBuilder builder;
    builder.RegisterService(&healthy);
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port);
    auto server = builder.BuildAndStart();
    ASSERT_TRUE(server && port != 0);

    grpc::SslCredentialsOptions trust;
    trust.pem_root_certs = printed.certificate;
    auto channel =
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(trust));
    auto health = grpc::health::v1::Health::NewStub(channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 30s);
    grpc::health::v1::HealthCheckRequest request;
    grpc::health::v1::HealthCheckResponse response;
    const auto status = health->Check(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    server->Shutdown();
}

}  // namespace
}  // namespace velmarin::e2e
