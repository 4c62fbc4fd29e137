#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "raw_h2.hpp"
#include "server/front_door/acceptor.hpp"
#include "server/front_door/grpc_transport.hpp"
#include "server/front_door/http2_gate.hpp"
#include "services/health.hpp"
#include "testing/support/wait.hpp"

// What a connection holds between its requests, in the gate and in the transport behind it: no
// more after a large request than after a small one, but for a read's piece. Strangers' requests
// are bounded while the transport holds them; a thousand connections that had each sent one must
// not each keep a large request's worth once it has been answered.
namespace velmarin::server {
namespace {

using velmarin::testing::RawH2;

// The server does this first thing in its main; this process likewise, before any test here uses
// gRPC, so every test of the gate meets the transport as the server runs it.
const bool kReadInPieces = (read_transport_in_pieces(), true);

constexpr std::string_view kCheck = "/grpc.health.v1.Health/Check";

// The heap in use by the whole process, from every arena and mapping of its own.
std::int64_t heap_in_use() {
    const auto info = ::mallinfo2();
    return std::int64_t(info.uordblks + info.hblkhd);
}

// A DATA frame on `stream` carrying `payload` as it is, ending the stream with the last.
std::string data_frame(std::uint32_t stream, std::string_view payload, bool last) {
    const auto length = payload.size();
    std::string frame{char(length >> 16),
                      char(length >> 8),
                      char(length),
                      0x0,
                      char(last ? 0x1 : 0x0),
                      char((stream >> 24) & 0x7f),
                      char(stream >> 16),
                      char(stream >> 8),
                      char(stream)};
    return frame.append(payload);
}

// A whole Health Check on `stream` whose request carries `size` bytes in a field no version of
// the request has (kept aside by the parser), in frames of 15,000 bytes.
std::string large_check(std::uint32_t stream, std::size_t size) {
    std::string field{char(15 << 3 | 2)};  // field 15, length-delimited
    const auto length = size - 4;
    field +=
        {char(0x80 | (length & 0x7f)), char(0x80 | ((length >> 7) & 0x7f)), char(length >> 14)};
    field.append(length, 'x');
    std::string message{0, char(field.size() >> 24), char(field.size() >> 16),
                        char(field.size() >> 8), char(field.size())};
    message += field;
    auto bytes = RawH2::headers({.stream = stream, .path = kCheck});
    for (std::size_t at = 0; at < message.size(); at += 15'000) {
        bytes += data_frame(stream, std::string_view(message).substr(at, 15'000),
                            at + 15'000 >= message.size());
    }
    return bytes;
}

TEST(ConnectionMemory, BetweenItsRequestsAConnectionHoldsLittleMoreAfterLargeOnesThanAfterSmall) {
    services::HealthService health;
    grpc::ServerBuilder builder;
    services::use_health_service(builder, health);
    bound_transport_reads(builder);
    auto server = builder.BuildAndStart();
    ASSERT_TRUE(server);
    services::mark_serving(*server);
    Http2Gate gate(grpc_transport(*server), nullptr, GateSettings{});
    Acceptor acceptor(*SocketAddress::parse("127.0.0.1:0"));
    acceptor.start([&gate](int fd, const SocketAddress& peer) { return gate.take(fd, peer); });
    const int port = acceptor.local().port();

    // Connections from a few addresses, each having made one small call: what a connection holds
    // anyway.
    constexpr int kConnections = 48;
    std::vector<std::unique_ptr<RawH2>> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.push_back(std::make_unique<RawH2>(
            port, RawH2::Options{.source = "127.0.3." + std::to_string(i % 8 + 1)}));
        ASSERT_TRUE(clients.back()->send(RawH2::call(1, kCheck)));
    }
    for (auto& client : clients) {
        ASSERT_TRUE(client->wait_ended(1, velmarin::testing::kEventLimit));
    }
    const auto small = heap_in_use();

    // Then each sends requests of 60 KB, one after another, each answered as the first: the
    // transport sizes its reads by what it found waiting at the last ones.
    constexpr int kLarge = 4;
    for (int k = 0; k < kLarge; ++k) {
        for (auto& client : clients) {
            ASSERT_TRUE(client->send(large_check(3 + 2 * k, 60 * 1024)));
        }
        for (auto& client : clients) {
            ASSERT_TRUE(client->wait_ended(2 + k, velmarin::testing::kEventLimit));
        }
    }
    for (auto& client : clients) {
        EXPECT_EQ(client->resets_received(), 0u);
    }
    // Once the calls have let go of their requests, a connection holds at most the transport's
    // piece of a read more, and a little of what its calls left.
    constexpr std::int64_t kMoreAtMost = kTransportReadPiece + 8 * 1024;
    std::int64_t large = 0;
    const bool within = velmarin::testing::wait_until([&] {
        large = heap_in_use();
        return large - small <= kConnections * kMoreAtMost;
    });
    EXPECT_TRUE(within) << "each connection holds " << (large - small) / kConnections
                        << " bytes more after its large request, at most " << kMoreAtMost;
    for (auto& client : clients) {
        EXPECT_TRUE(client->drain());
    }
    server->Shutdown(std::chrono::system_clock::now());
}

}  // namespace
}  // namespace velmarin::server
