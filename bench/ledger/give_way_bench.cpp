// What a full listener costs the gate's thread: a stream without a token that makes the party
// holding the most give way, against the same stream opened while there is room, with `clients`
// other clients each holding a half-sent stream.
//
//   build/bench/ledger/give_way_bench
//
// Each round: a newcomer opens a half-sent stream, then resets it, and the heaviest client (24
// half-sent streams) opens one again. With the listener full, the newcomer's stream makes the
// heaviest give its oldest up; with room, the heaviest resets its oldest itself. Target: a round
// with giving way at most 2x a round with room, whatever the number of clients.

#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "raw_h2.hpp"
#include "server/front_door/frame_check.hpp"
#include "server/front_door/stream_ledger.hpp"

namespace {

using velmarin::server::FrameCheck;
using velmarin::server::FrameLimits;
using velmarin::server::StreamLedger;
using Clock = StreamLedger::Clock;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Below the streams a connection may hold.
constexpr int kHeaviest = 24;

// An empty SETTINGS frame.
const std::string kSettings("\0\0\0\x04\0\0\0\0\0", 9);

// A half-sent request's HEADERS.
std::string half_sent(std::uint32_t stream) {
    return velmarin::testing::RawH2::headers(stream, "/velmarin.v1.Catalog/ListModels", true);
}

struct Client {
    std::unique_ptr<FrameCheck> check;
    std::uint32_t next = 1;
    std::string pass;
    std::string out;

    void send(const std::string& bytes, Clock::time_point now) {
        pass.clear();
        if (check->from_client(bytes, now, pass)) {
            std::abort();
        }
    }
    std::uint32_t open(Clock::time_point now) {
        const auto id = next;
        next += 2;
        send(half_sent(id), now);
        return id;
    }
};

void Round(benchmark::State& state, bool full) {
    const int clients = int(state.range(0));
    FrameLimits limits;
    limits.streams_per_listener = clients + kHeaviest + (full ? 0 : 1);
    limits.streams_per_address = 2 * kHeaviest;
    limits.open_burst = limits.opens_per_second = 1 << 30;
    limits.listener_open_burst = limits.listener_opens_per_second = 1 << 30;
    limits.reset_burst = limits.resets_per_second = 1 << 30;
    limits.listener_reset_burst = limits.listener_resets_per_second = 1 << 30;
    limits.header_byte_burst = limits.header_bytes_per_second = 1 << 30;
    auto now = Clock::now();
    auto ledger = std::make_shared<StreamLedger>(
        limits, [](std::string_view) { return std::nullopt; }, now);
    std::vector<Client> all;
    all.reserve(std::size_t(clients) + 2);
    const auto connect = [&](const std::string& address) -> Client& {
        auto& client = all.emplace_back();
        client.check = std::make_unique<FrameCheck>(ledger, ledger->seat(address, "", now));
        client.check->set_owner(all.size() - 1);
        client.send(std::string(kPreface) + kSettings, now);
        client.check->from_server(kSettings, now, client.out);
        return client;
    };
    for (int i = 0; i < clients; ++i) {
        connect("10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                std::to_string(i & 255))
            .open(now);
    }
    auto& heaviest = connect("192.0.2.1");
    std::deque<std::uint32_t> held;
    for (int i = 0; i < kHeaviest; ++i) {
        held.push_back(heaviest.open(now));
    }
    auto& newcomer = connect("198.51.100.1");
    for (auto _ : state) {
        now += std::chrono::microseconds(1);
        const auto id = newcomer.open(now);
        if (!full) {
            heaviest.send(velmarin::testing::RawH2::rst_stream(held.front()), now);
        }
        held.pop_front();
        for (const auto owner : ledger->take_cut_off()) {
            auto& gave = all[owner];
            gave.pass.clear();
            gave.check->due(now, gave.pass);
            gave.out.clear();
            gave.check->to_client(gave.out);
        }
        newcomer.send(velmarin::testing::RawH2::rst_stream(id), now);
        held.push_back(heaviest.open(now));
        heaviest.out.clear();
        heaviest.check->to_client(heaviest.out);
        newcomer.out.clear();
        newcomer.check->to_client(newcomer.out);
    }
    if (ledger->open_free() != clients + kHeaviest) {
        state.SkipWithError(
            ("the listener's streams did not add up: " + std::to_string(ledger->open_free()))
                .c_str());
    }
}

void WithRoom(benchmark::State& state) {
    Round(state, false);
}
void GivingWay(benchmark::State& state) {
    Round(state, true);
}
BENCHMARK(WithRoom)->Arg(64)->Arg(512)->Arg(2048);
BENCHMARK(GivingWay)->Arg(64)->Arg(512)->Arg(2048);

}  // namespace

BENCHMARK_MAIN();
