#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server_process.hpp"
#include "support.hpp"
#include "velmarin/v1/catalog.grpc.pb.h"
#include "velmarin/v1/handoff.grpc.pb.h"
#include "velmarin/v1/peering.grpc.pb.h"

// Two sidecars in this test's network namespace, and the joiner's side of pairing as another
// workstation's client plays it.
namespace velmarin::sidecar_pairing {

using namespace std::chrono_literals;
using e2e::ServerProcess;
using e2e::TempDir;

// The joiner's side of the pairing proof, written from the wire format alone.
namespace joiner {

inline std::string sha256(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

inline std::string pin(const std::string& certificate_pem) {
    std::string body;
    std::size_t at = certificate_pem.find('\n') + 1;
    const std::size_t end = certificate_pem.find("-----END");
    for (char c : certificate_pem.substr(at, end - at)) {
        if (c != '\n' && c != '\r') {
            body += c;
        }
    }
    std::string der(body.size(), '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                                       reinterpret_cast<const unsigned char*>(body.data()),
                                       static_cast<int>(body.size()));
    der.resize(static_cast<std::size_t>(length) - (body.ends_with("==")  ? 2
                                                   : body.ends_with("=") ? 1
                                                                         : 0));
    return sha256(der).substr(0, 10);
}

inline std::string field(const std::string& bytes) {
    const auto n = static_cast<std::uint32_t>(bytes.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 8), static_cast<char>(n)};
    return out + bytes;
}

inline std::string proof(const std::string& code, char role, const std::string& window_id,
                         const std::string& client_nonce, const std::string& server_nonce,
                         const std::string& host_pin, const std::string& joiner_pin) {
    const std::string digest = sha256(field(window_id) + field(client_nonce) + field(server_nonce) +
                                      host_pin + joiner_pin);
    const std::string message = std::string("velmarin-pair-v1") + '\0' + role + digest;
    unsigned char out[32];
    unsigned int length = 0;
    HMAC(EVP_sha256(), code.data(), static_cast<int>(code.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &length);
    return std::string(reinterpret_cast<char*>(out), length);
}

inline std::string envelope_key(const std::string& joiner_half, const std::string& host_half,
                                const std::string& client_nonce, const std::string& server_nonce) {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    const std::string key = joiner_half + host_half, salt = client_nonce + server_nonce;
    const std::string info = "velmarin-envelope-v1";
    unsigned char out[32];
    std::size_t length = sizeof out;
    EVP_PKEY_derive_init(context);
    EVP_PKEY_CTX_set_hkdf_md(context, EVP_sha256());
    EVP_PKEY_CTX_set1_hkdf_salt(context, reinterpret_cast<const unsigned char*>(salt.data()),
                                static_cast<int>(salt.size()));
    EVP_PKEY_CTX_set1_hkdf_key(context, reinterpret_cast<const unsigned char*>(key.data()),
                               static_cast<int>(key.size()));
    EVP_PKEY_CTX_add1_hkdf_info(context, reinterpret_cast<const unsigned char*>(info.data()),
                                static_cast<int>(info.size()));
    EVP_PKEY_derive(context, out, &length);
    EVP_PKEY_CTX_free(context);
    return std::string(reinterpret_cast<char*>(out), length);
}

inline std::string counting(int from, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += static_cast<char>(from + i);
    }
    return out;
}

inline std::string hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

inline std::string random(int n) {
    std::string out(static_cast<std::size_t>(n), '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), n);
    return out;
}

}  // namespace joiner

struct Identity {
    std::string certificate;
    std::string key;
};

// Two workstations' sidecars on this namespace's loopback, with the same host name.
class SidecarSharing : public ::testing::Test {
  protected:
    struct Sidecar {
        std::optional<ServerProcess> process;
        std::unique_ptr<v1::Peering::Stub> peering;
        std::unique_ptr<v1::Catalog::Stub> catalog;
        Identity identity;
        std::string token;
    };

    void SetUp() override {
        REQUIRE_OWN_NETWORK_NAMESPACE();
        start(a_, "a", "token-a");
        start(b_, "b", "token-b");
    }

    Identity mint(const std::string& name) {
        ServerProcess process({"--peer-identity", "--data-dir", (dir_.path() / name).string()},
                              {{"COMPUTERNAME", name}, {"NO_COLOR", "1"}},
                              dir_.path() / (name + "-identity.txt"));
        const std::string out = process.read_rest(60s);
        EXPECT_EQ(process.wait_exit(60s), 0);
        const auto split = out.find("-----BEGIN PRIVATE KEY-----");
        return {.certificate = out.substr(0, split), .key = out.substr(split)};
    }

    // What a test adds to the environment of both sidecars.
    virtual std::map<std::string, std::string> extra_env() const { return {}; }

    void start(Sidecar& sidecar, const std::string& name, const std::string& token) {
        sidecar.identity = mint(name);
        sidecar.token = token;
        auto env = extra_env();
        env.insert({{"VELMARIN_SIDECAR_TOKEN", token},
                    {"HOSTNAME", "front-desk.local."},
                    {"NO_COLOR", "1"}});
        sidecar.process.emplace(
            std::vector<std::string>{"--sidecar", "--data-dir", (dir_.path() / name).string()},
            std::move(env), dir_.path() / (name + "-stderr.txt"));
        const auto line = sidecar.process->read_line(30s);
        ASSERT_TRUE(line) << e2e::read_file(dir_.path() / (name + "-stderr.txt"));
        const auto ready = e2e::parse_readiness(*line);
        ASSERT_TRUE(ready) << *line;
        auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(ready->port),
                                           grpc::InsecureChannelCredentials());
        sidecar.peering = v1::Peering::NewStub(channel);
        sidecar.catalog = v1::Catalog::NewStub(channel);
    }

    static void as_owner(grpc::ClientContext& context, const Sidecar& sidecar) {
        context.AddMetadata("authorization", "Bearer " + sidecar.token);
        context.set_deadline(std::chrono::system_clock::now() + 90s);
    }

    v1::EnableResponse enable(Sidecar& sidecar, const std::string& name, const std::string& id) {
        grpc::ClientContext context;
        as_owner(context, sidecar);
        v1::EnableRequest request;
        request.set_cert_pem(sidecar.identity.certificate);
        request.set_key_pem(sidecar.identity.key);
        request.set_name(name);
        request.set_self_peer_id(id);
        v1::EnableResponse response;
        const auto status = sidecar.peering->Enable(&context, request, &response);
        EXPECT_TRUE(status.ok()) << status.error_message();
        return response;
    }

    // The sharing capabilities GetServerInfo lists.
    std::vector<int> sharing_capabilities(Sidecar& sidecar) {
        grpc::ClientContext context;
        as_owner(context, sidecar);
        v1::ServerInfo info;
        EXPECT_TRUE(
            sidecar.catalog->GetServerInfo(&context, v1::GetServerInfoRequest(), &info).ok());
        std::vector<int> found;
        for (int capability : info.capabilities()) {
            if (capability >= v1::CAPABILITY_DOCUMENTS) {
                found.push_back(capability);
            }
        }
        return found;
    }

    // Another workstation's client on the peer listener at `port`, trusting its certificate.
    static std::unique_ptr<v1::Handoff::Stub> handoff_stub(int port, const Identity& trusted) {
        grpc::SslCredentialsOptions trust;
        trust.pem_root_certs = trusted.certificate;
        return v1::Handoff::NewStub(
            grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(trust)));
    }

    // A joiner's client on the peer listener at `port`, trusting its certificate.
    static std::unique_ptr<v1::Pairing::Stub> pairing_stub(int port, const Identity& trusted) {
        grpc::SslCredentialsOptions trust;
        trust.pem_root_certs = trusted.certificate;
        return v1::Pairing::NewStub(
            grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(trust)));
    }

    // Opens a pairing window with code "4711" and window id "7K3Q" on `sidecar`; `max_attempts`
    // 0 leaves the server's own number of attempts.
    static auto open_window(Sidecar& sidecar, grpc::ClientContext& context,
                            std::uint32_t ttl_seconds, std::uint32_t max_attempts = 0) {
        as_owner(context, sidecar);
        v1::OpenWindowRequest open;
        open.set_code("4711");
        open.set_window_id("7K3Q");
        open.set_ttl_seconds(ttl_seconds);
        if (max_attempts != 0) {
            open.set_max_attempts(max_attempts);
        }
        return sidecar.peering->OpenWindow(&context, open);
    }

    grpc::StatusCode ping(int port, const Identity& trusted, const std::string& token) {
        auto handoff = handoff_stub(port, trusted);
        grpc::ClientContext context;
        context.AddMetadata("authorization", "Bearer " + token);
        context.set_deadline(std::chrono::system_clock::now() + 30s);
        v1::PingResponse response;
        return handoff->Ping(&context, v1::PingRequest(), &response).error_code();
    }

    // Tells `sidecar` of paired workstations, each by its id (its name too) and credential.
    void set_peers(Sidecar& sidecar,
                   const std::vector<std::pair<std::string, std::string>>& peers) {
        grpc::ClientContext context;
        as_owner(context, sidecar);
        v1::SetPeersRequest request;
        for (const auto& [id, credential] : peers) {
            auto* known = request.add_peers();
            known->set_peer_id(id);
            known->set_inbound_token(credential);
            known->set_name(id);
        }
        v1::SetPeersResponse response;
        EXPECT_TRUE(sidecar.peering->SetPeers(&context, request, &response).ok());
    }

    void set_peers(Sidecar& sidecar, const std::string& peer_id, const std::string& credential,
                   const std::string& name) {
        grpc::ClientContext context;
        as_owner(context, sidecar);
        v1::SetPeersRequest request;
        auto* known = request.add_peers();
        known->set_peer_id(peer_id);
        known->set_inbound_token(credential);
        known->set_name(name);
        v1::SetPeersResponse response;
        EXPECT_TRUE(sidecar.peering->SetPeers(&context, request, &response).ok());
    }

    // B's client pairs as `joiner_id` through the window open on A, its first try: the credential
    // A minted, or empty (with the failure added) when the exchange did not get through.
    std::string join_a(const std::string& joiner_id = "peer-b") {
        auto pairing = pairing_stub(static_cast<int>(a_enabled_.bound_port()), a_.identity);
        grpc::ClientContext pair_context;
        pair_context.set_deadline(std::chrono::system_clock::now() + 90s);
        auto stream = pairing->Pair(&pair_context);
        const std::string client_nonce = joiner::random(16);
        v1::PairRequest hello;
        hello.mutable_hello()->set_client_nonce(client_nonce);
        hello.mutable_hello()->set_window_id("7K3Q");
        hello.mutable_hello()->set_name("Back Office");
        hello.mutable_hello()->set_hostname("back-office");
        hello.mutable_hello()->set_peer_port(b_enabled_.bound_port());
        hello.mutable_hello()->set_cert_pem(b_.identity.certificate);
        const auto failed = [&](const char* what) {
            stream->WritesDone();
            const auto status = stream->Finish();
            ADD_FAILURE() << what << ": " << status.error_code() << " " << status.error_message();
            return std::string();
        };
        v1::PairEvent challenge;
        if (!stream->Write(hello) || !stream->Read(&challenge) || !challenge.has_challenge()) {
            return failed("A gave no challenge");
        }
        v1::PairRequest proof;
        proof.mutable_proof()->set_proof(joiner::proof(
            "4711", 1, "7K3Q", client_nonce, challenge.challenge().server_nonce(),
            joiner::pin(a_.identity.certificate), joiner::pin(b_.identity.certificate)));
        v1::PairEvent accepted;
        if (!stream->Write(proof) || !stream->Read(&accepted) || !accepted.has_accepted()) {
            return failed("A did not accept the proof");
        }
        v1::PairRequest confirm;
        confirm.mutable_confirm()->set_token("a-calls-b");
        confirm.mutable_confirm()->set_key_half(joiner::random(32));
        confirm.mutable_confirm()->set_peer_id(joiner_id);
        stream->Write(confirm);
        stream->WritesDone();
        const auto status = stream->Finish();
        if (!status.ok()) {
            ADD_FAILURE() << "the pairing did not end well: " << status.error_message();
            return "";
        }
        return accepted.accepted().token();
    }

    // Sharing on at both ("Front Desk" is A, "Back Office" is B), B paired with A through a window
    // on A, and both clients' peer lists sent. Answers the credential B presents to A; A presents
    // "a-calls-b" to B. Empty when the pairing failed. `meanwhile` runs once the window is open,
    // before B joins.
    std::string pair_b_with_a(const std::function<void()>& meanwhile = {}) {
        a_enabled_ = enable(a_, "Front Desk", "peer-a");
        b_enabled_ = enable(b_, "Back Office", "peer-b");
        grpc::ClientContext window_context;
        auto window = open_window(a_, window_context, 120, 3);
        v1::WindowEvent event;
        if (!window->Read(&event) || !event.has_opened()) {
            ADD_FAILURE() << "A's window did not open";
            return "";
        }
        if (meanwhile) {
            meanwhile();
        }
        const std::string credential = join_a();
        if (credential.empty()) {
            return "";
        }
        while (window->Read(&event)) {
        }
        set_peers(a_, "peer-b", credential, "Back Office");
        set_peers(b_, "peer-a", "a-calls-b", "Front Desk");
        return credential;
    }

    TempDir dir_;
    Sidecar a_;
    Sidecar b_;
    v1::EnableResponse a_enabled_;
    v1::EnableResponse b_enabled_;
};

}  // namespace velmarin::sidecar_pairing
