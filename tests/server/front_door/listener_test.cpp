/*
 * Checks that a call arriving when gRPC has no thread left to run it is refused and logged once. A
 * health Watch is held open to occupy one thread, then a Check on the same stub must fail, and the
 * fake log sink must hold the matching warning.
 */
#include "server/front_door/listener.hpp"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "fakes/log_sink_fake.hpp"
#include "grpc/health/v1/health.grpc.pb.h"

namespace velmarin::server {
namespace {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

TEST(MainListener, ACallGrpcHasNoThreadForIsLoggedAsARefusal) {
    auto sink = app::testing::FakeLogSink::install();
    // Ten of each is well above the one stream and one call made here, so these limits are not
    // what refuses the Check.
    auto limits = std::make_shared<services::CallLimits>(
        services::CallLimits::Sizes{.token_free_calls = 10, .token_free_streams = 10});
    // Two threads: one for the watch below, and the transport's last, which refuses what comes.
    auto listener = start_listener(*SocketAddress::parse("127.0.0.1:0"), nullptr, {},
                                   ListenerLimits{.call_threads = 2, .calls = limits});
    auto stub = grpc::health::v1::Health::NewStub(
        grpc::CreateChannel(listener.local.to_string(), grpc::InsecureChannelCredentials()));

    grpc::ClientContext watching;
    watching.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    auto watch = stub->Watch(&watching, HealthCheckRequest());
    HealthCheckResponse first;
    // The first response proves the Watch is already running on its thread; without this wait the
    // Check could arrive first and be answered.
    ASSERT_TRUE(watch->Read(&first));

    grpc::ClientContext checking;
    checking.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    HealthCheckResponse checked;
    const auto refused = stub->Check(&checking, HealthCheckRequest(), &checked);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(refused.error_message(), "Server Threadpool Exhausted");
    const auto warned = sink->with_message("gRPC calls were refused for want of threads");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("no_thread_left"), "1");

    watching.TryCancel();
    watch->Finish();
    // A deadline of now cancels whatever still runs instead of waiting for it.
    listener.server->Shutdown(std::chrono::system_clock::now());
    app::testing::FakeLogSink::uninstall();
}

}  // namespace
}  // namespace velmarin::server
