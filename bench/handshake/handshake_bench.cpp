// What a TLS handshake costs the gate's handshake thread, which sizes the rate of the line of
// waiting connections: the server's side of one handshake over the gate's own TLS context and a
// certificate of the deployment's kind (ECDSA P-256), against the floor of the key exchange and
// the signature that the server cannot avoid for it, measured in the same run.
//
//   build/bench/handshake/handshake_bench
//
// Each case times the server's steps alone, on this thread's processor time (the client's steps
// run on the same thread but are not counted):
// - FullHandshake: a client's handshake to its end, as a workstation's channel makes it.
// - HelloAnswered: a ClientHello answered with the server's first flight, the client then gone, as
//   a stranger re-sending hellos makes it.
// - CryptoFloor: one X25519 key exchange and one ECDSA P-256 signature of 32 bytes.
// The counter `per_second` is how many a processor does in a second; `vs_floor` the ratio of the
// case's time to the floor's, read off two cases of one run.

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <time.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "infra/identity/certificates.hpp"
#include "infra/identity/openssl.hpp"
#include "server/front_door/tls_context.hpp"

namespace {

namespace ossl = velmarin::infra::ossl;

double thread_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

struct Contexts {
    std::shared_ptr<SSL_CTX> server;
    std::shared_ptr<SSL_CTX> client;
};

const Contexts& contexts() {
    static const Contexts made = [] {
        auto ca_key = ossl::generate_p256_key();
        auto ca_key_pem = ossl::private_key_pem(ca_key->get());
        auto ca_pem = velmarin::infra::make_authority_certificate(
            ca_key->get(),
            std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
        auto issued = velmarin::infra::issue_server_certificate(
            {.deployment_id = "bench", .ca_key = *ca_key_pem, .ca_certificate = *ca_pem},
            {"localhost", "127.0.0.1"});
        auto server = velmarin::server::server_tls_context(issued->chain_pem, issued->key_pem);
        if (!server) {
            std::abort();
        }
        std::shared_ptr<SSL_CTX> client(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
        SSL_CTX_set_verify(client.get(), SSL_VERIFY_NONE, nullptr);
        static constexpr unsigned char kH2[] = {2, 'h', '2'};
        SSL_CTX_set_alpn_protos(client.get(), kH2, sizeof kH2);
        return Contexts{.server = *server, .client = client};
    }();
    return made;
}

// A server and a client session joined by a pair of memory pipes.
struct Pair {
    SSL* server = nullptr;
    SSL* client = nullptr;
    Pair() {
        server = SSL_new(contexts().server.get());
        client = SSL_new(contexts().client.get());
        BIO* server_end = nullptr;
        BIO* client_end = nullptr;
        BIO_new_bio_pair(&server_end, 64 * 1024, &client_end, 64 * 1024);
        SSL_set_bio(server, server_end, server_end);
        SSL_set_bio(client, client_end, client_end);
        SSL_set_accept_state(server);
        SSL_set_connect_state(client);
    }
    ~Pair() {
        SSL_free(server);
        SSL_free(client);
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
};

// The server's step, timed; whether its handshake is done.
bool server_step(SSL* server, double& spent) {
    const double before = thread_seconds();
    const int done = SSL_do_handshake(server);
    spent += thread_seconds() - before;
    return done == 1;
}

void FullHandshake(benchmark::State& state) {
    double spent = 0;
    for (auto _ : state) {
        Pair pair;
        bool server_done = false;
        bool client_done = false;
        for (int steps = 0; steps < 8 && !(server_done && client_done); ++steps) {
            client_done = client_done || SSL_do_handshake(pair.client) == 1;
            server_done = server_done || server_step(pair.server, spent);
        }
        if (!server_done || !client_done) {
            state.SkipWithError("the handshake did not finish");
            return;
        }
    }
    state.counters["per_second"] = double(state.iterations()) / spent;
    state.counters["server_us"] = spent / double(state.iterations()) * 1e6;
}
BENCHMARK(FullHandshake)->MinTime(2.0);

void HelloAnswered(benchmark::State& state) {
    double spent = 0;
    for (auto _ : state) {
        Pair pair;
        SSL_do_handshake(pair.client);
        server_step(pair.server, spent);
    }
    state.counters["per_second"] = double(state.iterations()) / spent;
    state.counters["server_us"] = spent / double(state.iterations()) * 1e6;
}
BENCHMARK(HelloAnswered)->MinTime(2.0);

void CryptoFloor(benchmark::State& state) {
    auto signer = ossl::generate_p256_key();
    const std::array<unsigned char, 32> digest{};
    std::array<unsigned char, 128> signature{};
    double spent = 0;
    for (auto _ : state) {
        // The peer's key is the client's work.
        EVP_PKEY* theirs = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
        const double before = thread_seconds();
        EVP_PKEY* ours = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
        EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new(ours, nullptr);
        std::array<unsigned char, 32> secret{};
        std::size_t secret_length = secret.size();
        EVP_PKEY_derive_init(derive);
        EVP_PKEY_derive_set_peer(derive, theirs);
        EVP_PKEY_derive(derive, secret.data(), &secret_length);
        EVP_PKEY_CTX* sign = EVP_PKEY_CTX_new(signer->get(), nullptr);
        std::size_t signature_length = signature.size();
        EVP_PKEY_sign_init(sign);
        EVP_PKEY_sign(sign, signature.data(), &signature_length, digest.data(), digest.size());
        EVP_PKEY_CTX_free(sign);
        EVP_PKEY_CTX_free(derive);
        EVP_PKEY_free(ours);
        spent += thread_seconds() - before;
        EVP_PKEY_free(theirs);
        benchmark::DoNotOptimize(signature);
    }
    state.counters["per_second"] = double(state.iterations()) / spent;
    state.counters["server_us"] = spent / double(state.iterations()) * 1e6;
}
BENCHMARK(CryptoFloor)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
