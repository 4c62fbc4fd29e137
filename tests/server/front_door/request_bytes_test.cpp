#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "raw_h2.hpp"
#include "server/front_door/acceptor.hpp"
#include "server/front_door/grpc_transport.hpp"
#include "server/front_door/http2_gate.hpp"
#include "server/front_door/memory_return.hpp"
#include "services/health.hpp"
#include "testing/support/wait.hpp"

// gRPC keeps a request's message until it is whole, up to 4 MiB a stream: strangers sending large
// requests that never end give way past the bytes the listener keeps for requests without a token,
// their connections kept, while a workstation's call and a newcomer's are answered.
namespace velmarin::server {
namespace {

using namespace std::chrono_literals;
using velmarin::testing::RawH2;

constexpr std::string_view kCheck = "/grpc.health.v1.Health/Check";

// A DATA frame on `stream` carrying `payload` as it is, not ending the stream.
std::string data_frame(std::uint32_t stream, std::string_view payload) {
    const auto length = payload.size();
    std::string frame{
        char(length >> 16),          char(length >> 8),  char(length),      0x0,         0x0,
        char((stream >> 24) & 0x7f), char(stream >> 16), char(stream >> 8), char(stream)};
    return frame.append(payload);
}

// HEADERS on stream 1 and 60,000 bytes of a message announced as 1,000,000 long, in frames of
// 15,000 bytes: the transport keeps them all, waiting for the rest.
std::string unfinished_request() {
    std::string message{0, 0, 0x0f, 0x42, 0x40};  // not compressed, 1,000,000 bytes
    message.append(60'000 - message.size(), 'x');
    auto bytes = RawH2::headers({.stream = 1, .path = kCheck});
    for (std::size_t at = 0; at < message.size(); at += 15'000) {
        bytes += data_frame(1, std::string_view(message).substr(at, 15'000));
    }
    return bytes;
}

TEST(RequestBytes, StrangersHoldingUnfinishedRequestsGiveWayAndAWorkstationIsAnswered) {
    services::HealthService health;
    grpc::ServerBuilder builder;
    services::use_health_service(builder, health);
    auto server = builder.BuildAndStart();
    ASSERT_TRUE(server);
    services::mark_serving(*server);
    // What earlier tests left to hand back is handed back first, both passes, a day after any of
    // theirs, so what this one sheds shows.
    const auto later = MemoryReturn::Clock::now() + 24h;
    MemoryReturn::give_back_if_quiet(later, 0s);
    MemoryReturn::give_back_if_quiet(later + 10s, 0s);

    constexpr int kBound = 512 << 10;
    // The requests' own limit of time beyond the test's, so only the bound resets them.
    GateSettings settings{
        .frames = {.request_bytes_per_listener = kBound, .free_request_limit = 600s}};
    settings.tokens = [](std::string_view token) -> std::optional<TokenOwner> {
        if (token == "good-w") {
            return TokenOwner{.subject = "device:w", .left = std::nullopt};
        }
        return std::nullopt;
    };
    Http2Gate gate(grpc_transport(*server), nullptr, settings);
    Acceptor acceptor(*SocketAddress::parse("127.0.0.1:0"));
    acceptor.start([&gate](int fd, const SocketAddress& peer) { return gate.take(fd, peer); });
    const int port = acceptor.local().port();

    // 24 strangers, each from an address of its own, 60,000 bytes each: at most 8 fit the bound.
    constexpr int kStrangers = 24;
    std::vector<std::unique_ptr<RawH2>> strangers;
    for (int i = 0; i < kStrangers; ++i) {
        strangers.push_back(std::make_unique<RawH2>(
            port, RawH2::Options{.source = "127.0.1." + std::to_string(i + 1)}));
        ASSERT_TRUE(strangers.back()->send(unfinished_request()));
    }
    const auto resets = [&] {
        std::uint64_t all = 0;
        for (auto& stranger : strangers) {
            stranger->drain();
            all += stranger->resets_received();
        }
        return all;
    };
    const std::uint64_t fit = kBound / 60'000;
    ASSERT_TRUE(velmarin::testing::wait_until([&] { return resets() >= kStrangers - fit - 1; }))
        << resets();

    // A workstation's call, and a newcomer's without a token, are answered.
    RawH2 workstation(port, RawH2::Options{.source = "127.0.2.1"});
    ASSERT_TRUE(workstation.send(
        RawH2::headers(
            {.stream = 1, .path = kCheck, .extra = {{"authorization", "Bearer good-w"}}}) +
        RawH2::message(1, "")));
    EXPECT_TRUE(workstation.wait_ended(1, velmarin::testing::kEventLimit));
    EXPECT_EQ(workstation.resets_received(), 0u);
    RawH2 newcomer(port, RawH2::Options{.source = "127.0.2.2"});
    ASSERT_TRUE(newcomer.send(RawH2::call(1, kCheck)));
    EXPECT_TRUE(newcomer.wait_ended(1, velmarin::testing::kEventLimit));
    EXPECT_EQ(newcomer.resets_received(), 0u);

    // Refused streams, not closed connections; and what the transport freed is handed back.
    for (auto& stranger : strangers) {
        stranger->drain();
        EXPECT_FALSE(stranger->closed());
    }
    EXPECT_TRUE(MemoryReturn::give_back_if_quiet(MemoryReturn::Clock::now() + 48h, 1s));
    server->Shutdown(std::chrono::system_clock::now());
}

}  // namespace
}  // namespace velmarin::server
