// What the gate's token memory costs: a lookup of a workstation's token against the SHA-256 of the
// same token (the digest it cannot avoid), and the heap a full memory of made-up tokens holds.
//
//   build/bench/token_cache/token_cache_bench
//
// Target: a lookup at most 2 times the bare digest; 5,000 made-up tokens of 7,000 bytes, and a
// memory full of refused tokens at the longest checked, far within 16 MB.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/sha.h>

#include <chrono>
#include <string>

#include "server/front_door/token_cache.hpp"

namespace {

using velmarin::server::TokenCache;

// As long as a practice server's access tokens.
const std::string kToken = "good-" + std::string(295, 'w');

std::optional<velmarin::server::TokenOwner> check(std::string_view token) {
    if (token.starts_with("good-")) {
        return velmarin::server::TokenOwner{.subject = "device:w", .left = std::nullopt};
    }
    return std::nullopt;
}

std::size_t heap_in_use() {
    return mallinfo2().uordblks;
}

void LookUpAcceptedToken(benchmark::State& state) {
    TokenCache cache(check);
    const auto now = TokenCache::Clock::now();
    cache.check(kToken, now);
    for (int i = 0; i < 4096; ++i) {
        cache.check("made-up-" + std::to_string(i), now);
    }
    for (auto _ : state) {
        auto cached = cache.cached(kToken, now);
        benchmark::DoNotOptimize(cached);
    }
}
BENCHMARK(LookUpAcceptedToken);

void BareSha256(benchmark::State& state) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    for (auto _ : state) {
        SHA256(reinterpret_cast<const unsigned char*>(kToken.data()), kToken.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
}
BENCHMARK(BareSha256);

// The heap the memory holds once `count` distinct made-up tokens of `bytes` were checked.
void HeapOfMadeUpTokens(benchmark::State& state) {
    const auto count = int(state.range(0));
    const auto bytes = std::size_t(state.range(1));
    for (auto _ : state) {
        const auto before = heap_in_use();
        TokenCache cache(check);
        const auto now = TokenCache::Clock::now();
        for (int i = 0; i < count; ++i) {
            auto token = std::to_string(i);
            token.resize(bytes, 'x');
            cache.check(token, now);
        }
        state.counters["heap_MB"] = double(heap_in_use() - before) / 1e6;
        state.counters["kept"] = double(cache.refused());
    }
}
BENCHMARK(HeapOfMadeUpTokens)->Args({5'000, 7'000})->Args({8'192, 2'048})->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
