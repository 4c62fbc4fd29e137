// What checking an access token costs beside the signature check it cannot avoid: the whole
// verify of a token against OpenSSL's bare ECDSA P-256 verify of the same signed bytes, with the
// same key, the signature already in DER.
//
//   build/bench/tokens/token_verify_bench
//
// Target: Verify at most 1.25 times BareEcdsaVerify.

#include <benchmark/benchmark.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <string>

#include "infra/identity/deployment.hpp"
#include "infra/identity/openssl.hpp"
#include "infra/identity/tokens.hpp"

namespace {

using namespace velmarin;

// Holds one token in the two forms the benchmarks need: whole for SessionTokens, and split into
// signed bytes and DER signature for OpenSSL. Both rest on the same key.
struct Fixture {
    std::shared_ptr<infra::SessionTokens> tokens;
    std::string token;
    infra::ossl::Pkey public_key;
    std::string signed_part;
    std::string der_signature;

    Fixture() {
        const auto key_pem = *infra::generate_signing_key();
        tokens = *infra::SessionTokens::make(key_pem, "0badcafe");
        token = tokens
                    ->issue(domain::Subject::device(
                        domain::DeviceId("3f2a7c1e-9b4d-4e2a-8c61-0d5e7f9a1b23")))
                    ->token;
        auto key = infra::ossl::read_private_key(key_pem);
        public_key = *infra::ossl::public_half(key->get());
        // The signature follows the last dot and covers everything before it: "a.b.c" splits into
        // "a.b" and "c".
        signed_part = token.substr(0, token.rfind('.'));
        const auto raw = *infra::base64url_decode(token.substr(token.rfind('.') + 1));
        const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
        infra::ossl::EcdsaSig signature(ECDSA_SIG_new());
        // The raw signature is r and s, 32 big-endian bytes each, while OpenSSL verifies DER.
        // ECDSA_SIG_set0 takes ownership of both numbers, so they are freed with `signature`.
        ECDSA_SIG_set0(signature.get(), BN_bin2bn(bytes, 32, nullptr),
                       BN_bin2bn(bytes + 32, 32, nullptr));
        // A null pointer makes i2d_ECDSA_SIG allocate the buffer, which has to go back through
        // OPENSSL_free once copied.
        unsigned char* der = nullptr;
        const int length = i2d_ECDSA_SIG(signature.get(), &der);
        der_signature.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
        OPENSSL_free(der);
    }
};

Fixture& fixture() {
    // Built on the first call. Both benchmarks call it before their loop, which keeps key
    // generation and signing out of the timings.
    static Fixture f;
    return f;
}

void Verify(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto subject = f.tokens->verify(f.token);
        benchmark::DoNotOptimize(subject);
        if (!subject) {
            state.SkipWithError("the token was refused");
            break;
        }
    }
}
BENCHMARK(Verify);

void BareEcdsaVerify(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // The context is made anew in each iteration, so its set-up is part of the baseline, as is
        // the SHA-256 of the signed bytes.
        infra::ossl::MdCtx context(EVP_MD_CTX_new());
        EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, f.public_key.get());
        const int good = EVP_DigestVerify(
            context.get(), reinterpret_cast<const unsigned char*>(f.der_signature.data()),
            f.der_signature.size(), reinterpret_cast<const unsigned char*>(f.signed_part.data()),
            f.signed_part.size());
        benchmark::DoNotOptimize(good);
        // Only 1 means a good signature; 0 and negative values are both failures.
        if (good != 1) {
            state.SkipWithError("the signature did not verify");
            break;
        }
    }
}
BENCHMARK(BareEcdsaVerify);

}  // namespace

BENCHMARK_MAIN();
