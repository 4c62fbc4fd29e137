#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "grpc/health/v1/health.grpc.pb.h"
#include "raw_h2.hpp"
#include "server/front_door/acceptor.hpp"
#include "server/front_door/grpc_transport.hpp"
#include "server/front_door/http2_gate.hpp"
#include "services/health.hpp"
#include "testing/support/wait.hpp"

// gRPC's synchronous server starts a call for every stream whose header block it reads, and
// queues it until one of its threads takes it, whether the stream is still open or not: a stream
// the gate refuses must not become one.
namespace velmarin::server {
namespace {

constexpr std::string_view kWatch = "/grpc.health.v1.Health/Watch";
constexpr std::string_view kCheck = "/grpc.health.v1.Health/Check";

// Counts the calls gRPC starts, by method.
class CallsStarted : public grpc::experimental::ServerInterceptorFactoryInterface {
  public:
    grpc::experimental::Interceptor* CreateServerInterceptor(
        grpc::experimental::ServerRpcInfo* info) override {
        (std::string_view(info->method()) == kWatch ? watches : checks)++;
        return nullptr;
    }
    std::atomic<int> watches{0};
    std::atomic<int> checks{0};
};

TEST(RefusedStreams, StartNoCallInTheTransport) {
    services::HealthService health;
    grpc::ServerBuilder builder;
    services::use_health_service(builder, health);
    auto counting = std::make_unique<CallsStarted>();
    auto& started = *counting;
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> factories;
    factories.push_back(std::move(counting));
    builder.experimental().SetInterceptorCreators(std::move(factories));
    auto server = builder.BuildAndStart();
    ASSERT_TRUE(server);
    services::mark_serving(*server);
    Http2Gate gate(grpc_transport(*server), nullptr, GateSettings{});
    Acceptor acceptor(*SocketAddress::parse("127.0.0.1:0"));
    acceptor.start([&gate](int fd, const SocketAddress& peer) { return gate.take(fd, peer); });

    const int held = FrameLimits{}.streams_per_connection;
    constexpr int kRefused = 8;
    {
        velmarin::testing::RawH2 client(acceptor.local().port(), false);
        std::string watches;
        std::uint32_t stream = 1;
        for (int i = 0; i < held; ++i, stream += 2) {
            watches += velmarin::testing::RawH2::call(stream, kWatch);
        }
        ASSERT_TRUE(client.send(watches));
        ASSERT_TRUE(velmarin::testing::wait_until([&] { return started.watches == held; }));
        // Past the connection's streams: each refused by the gate, its block still read by the
        // transport so that the header table stays the client's.
        std::string more;
        for (int i = 0; i < kRefused; ++i, stream += 2) {
            more += velmarin::testing::RawH2::call(stream, kWatch);
        }
        ASSERT_TRUE(client.send(more));
        ASSERT_TRUE(velmarin::testing::wait_until([&] {
            client.drain();
            return client.resets_received() >= std::uint64_t(kRefused);
        }));
        // Two checks after them, the second once the first has been answered: what the transport
        // read before them it has started by then.
        client.send(velmarin::testing::RawH2::rst_stream(1));
        for (int i = 0; i < 2; ++i, stream += 2) {
            const auto ended = client.ended();
            ASSERT_TRUE(client.send(velmarin::testing::RawH2::call(stream, kCheck)));
            ASSERT_TRUE(client.wait_ended(ended + 1, velmarin::testing::kEventLimit));
        }
        EXPECT_EQ(started.checks, 2);
        EXPECT_EQ(started.watches, held);
    }
    server->Shutdown(std::chrono::system_clock::now());
}

}  // namespace
}  // namespace velmarin::server
