#include "services/health.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "loopback.hpp"
#include "testing/support/wait.hpp"

namespace velmarin::services {
namespace {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using namespace std::chrono_literals;

// One watch as a client holds it: open once its first status has arrived.
struct OpenWatch {
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReader<HealthCheckResponse>> reader;
    HealthCheckResponse first;
    bool open = false;

    explicit OpenWatch(grpc::health::v1::Health::Stub& stub) {
        context.set_deadline(std::chrono::system_clock::now() + 60s);
        reader = stub.Watch(&context, HealthCheckRequest());
        open = reader->Read(&first);
    }
    grpc::Status close() {
        context.TryCancel();
        return reader->Finish();
    }
};

TEST(HealthWatches, OnlySoManyRunAtOnceAndAClosedOneMakesRoomForAnother) {
    HealthService health(std::make_shared<CallLimits>(
        CallLimits::Sizes{.token_free_calls = 4, .token_free_streams = 3}));
    testing_support::Loopback loopback({&health});
    auto stub = grpc::health::v1::Health::NewStub(loopback.channel());

    std::vector<std::unique_ptr<OpenWatch>> watches;
    for (int i = 0; i < 3; ++i) {
        watches.push_back(std::make_unique<OpenWatch>(*stub));
        ASSERT_TRUE(watches.back()->open);
        EXPECT_EQ(watches.back()->first.status(), HealthCheckResponse::SERVING);
    }
    OpenWatch refused(*stub);
    EXPECT_FALSE(refused.open);
    const auto status = refused.reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(status.error_message(),
              "this server already has 3 streams without an access token open, as many as it "
              "takes; try again once one has closed");

    // A check is answered however many watch: streams never take the last of the places.
    grpc::ClientContext checking;
    HealthCheckResponse checked;
    ASSERT_TRUE(stub->Check(&checking, HealthCheckRequest(), &checked).ok());
    EXPECT_EQ(checked.status(), HealthCheckResponse::SERVING);

    watches.front()->close();
    // The server notices the client left at its next look, within a second.
    std::unique_ptr<OpenWatch> again;
    ASSERT_TRUE(velmarin::testing::wait_until(
        [&] {
            again = std::make_unique<OpenWatch>(*stub);
            if (again->open) {
                return true;
            }
            again->reader->Finish();
            return false;
        },
        velmarin::testing::kEventLimit, 50ms));
    EXPECT_EQ(again->first.status(), HealthCheckResponse::SERVING);
    again->close();
    for (std::size_t i = 1; i < watches.size(); ++i) {
        watches[i]->close();
    }
}

}  // namespace
}  // namespace velmarin::services
