// What a round of the line of waiting connections costs the gate's thread in how long the line
// has to spare, asked every round (every 20 ms while anyone waits): a line of `waiting`
// connections, 4 from each /64 as a storm of half-done handshakes holds it, one let in and one
// come per round (their own cost, logarithmic in the line, counted in).
//
//   build/bench/line/line_round_bench
//
// Target: a round with a full line (4,096) at most 3x a round with 16 waiting (no walk of the
// line: the rest is the turns' own logarithmic cost).

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "server/front_door/connection_turns.hpp"
#include "server/front_door/socket_address.hpp"

namespace {

using velmarin::server::ConnectionTurns;
using velmarin::server::SocketAddress;
using Clock = ConnectionTurns::Clock;

SocketAddress address_of(std::uint64_t id) {
    return *SocketAddress::parse("[2001:db8:" + std::to_string(id / 4 % 60'000) + "::1]:1");
}

void BM_LineRound(benchmark::State& state) {
    const auto waiting = std::uint64_t(state.range(0));
    ConnectionTurns turns({.in_all = 4096, .per_second = 1024});
    auto now = Clock::now();
    std::uint64_t next = 1;
    std::uint64_t first = 1;
    for (; next <= waiting; ++next) {
        turns.wait({.id = next, .fd = -1, .peer = address_of(next), .since = now});
    }
    for (auto _ : state) {
        now += std::chrono::milliseconds(20);
        // One let in, oldest first, one more come, and the time to spare asked.
        benchmark::DoNotOptimize(turns.take(first++));
        turns.wait({.id = next, .fd = -1, .peer = address_of(next), .since = now});
        ++next;
        benchmark::DoNotOptimize(turns.time_to_spare(now));
    }
}
BENCHMARK(BM_LineRound)->Arg(16)->Arg(256)->Arg(2400)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
