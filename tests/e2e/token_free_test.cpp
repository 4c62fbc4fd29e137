// Callers without a token hold the practice server's threads as a stranger on its network would:
// reflection streams opened and left open, each opened again as soon as it is refused.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>

#include "reflection_flood.hpp"
#include "server_process.hpp"
#include "task_limited.hpp"
#include "testing/support/wait.hpp"

namespace velmarin::e2e {
namespace {

using namespace std::chrono_literals;

class TokenFree : public TaskLimited {};

TEST_P(TokenFree, StreamsWithoutATokenLeaveAWorkstationItsCalls) {
    const int threads = logged_figure("threads");
    const int streams = logged_figure("token_free_streams");
    ASSERT_GT(threads, 0) << read_file(stderr_file());
    ASSERT_GT(streams, 0);
    ASSERT_LT(streams * 2, threads);

    // 200 streams, more than half the calls' threads, over eight connections from eight addresses,
    // each within what the gate lets one client hold and open.
    ReflectionFlood flood(connect_from(8), 200, 8, std::chrono::seconds(300));
    ASSERT_TRUE(velmarin::testing::wait_until([&] {
        return flood.open() == streams && flood.refused() > 0;
    })) << flood.open()
        << " open, " << flood.refused() << " refused";

    // While the flood holds every stream it may, and retries the rest: a workstation gets its
    // token and its models.
    constexpr int kRounds = 20;
    int authenticated = 0;
    int listed = 0;
    std::string failures;
    for (int i = 0; i < kRounds; ++i) {
        const auto signed_in = authenticate();
        authenticated += signed_in.ok() ? 1 : 0;
        const auto models = list_models();
        listed += models.ok() ? 1 : 0;
        for (const auto& status : {signed_in, models}) {
            if (!status.ok()) {
                failures +=
                    std::to_string(status.error_code()) + " " + status.error_message() + "\n";
            }
        }
    }
    // A loaded machine may leave the transport short of a thread for a moment.
    EXPECT_GE(authenticated * 10, kRounds * 8) << failures;
    EXPECT_GE(listed * 10, kRounds * 8) << failures;
    EXPECT_EQ(healthz(admin_port_), 200);
    EXPECT_LE(flood.open(), streams);
    EXPECT_LT(threads_of(server_->pid()), kTaskLimit);

    flood.stop();
    const auto signed_in = authenticate();
    EXPECT_TRUE(signed_in.ok()) << signed_in.error_message();
    const auto models = list_models();
    EXPECT_TRUE(models.ok()) << models.error_message();
    EXPECT_EQ(healthz(admin_port_), 200);
    EXPECT_FALSE(server_->wait_exit(0ms).has_value());
    // The administrator is told, at once and not once a call.
    const auto log = read_file(stderr_file());
    const std::string warning =
        "WARN velmarin_grpc::call_limits: gRPC calls were refused for want of threads";
    EXPECT_GE(count_of(log, warning), 1u) << log;
    EXPECT_LT(count_of(log, warning), 5u) << log;
    EXPECT_NE(log.find("without_token="), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Listeners, TokenFree, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Tls" : "InTheClear";
                         });

}  // namespace
}  // namespace velmarin::e2e
