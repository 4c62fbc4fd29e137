#include "services/health.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "fake_tokens.hpp"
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

    explicit OpenWatch(grpc::health::v1::Health::Stub& stub, const std::string& token = "") {
        context.set_deadline(std::chrono::system_clock::now() + 60s);
        if (!token.empty()) {
            context.AddMetadata("authorization", "Bearer " + token);
        }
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

// A watch carrying a workstation's token holds none of the places without a token, so strangers
// holding every one of them never keep it out; a token not accepted is no token.
TEST(HealthWatches, AWorkstationsWatchIsNotOneWithoutAToken) {
    HealthService health(std::make_shared<CallLimits>(
                             CallLimits::Sizes{.token_free_calls = 2, .token_free_streams = 1}),
                         std::make_shared<testing_support::FakeTokens>());
    testing_support::Loopback loopback({&health});
    auto stub = grpc::health::v1::Health::NewStub(loopback.channel());

    OpenWatch stranger(*stub);
    ASSERT_TRUE(stranger.open);
    struct Case {
        std::string token;
        bool open;
    };
    const Case cases[] = {{.token = "", .open = false},
                          {.token = "made-up", .open = false},
                          {.token = "good", .open = true},
                          {.token = "good", .open = true}};
    std::vector<std::unique_ptr<OpenWatch>> watches;
    for (const auto& c : cases) {
        watches.push_back(std::make_unique<OpenWatch>(*stub, c.token));
        EXPECT_EQ(watches.back()->open, c.open) << c.token;
    }
    for (auto& watch : watches) {
        if (watch->open) {
            watch->close();
        } else {
            EXPECT_EQ(watch->reader->Finish().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
        }
    }
    stranger.close();
}

}  // namespace
}  // namespace velmarin::services
