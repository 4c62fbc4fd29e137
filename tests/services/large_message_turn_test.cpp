#include <grpcpp/server_context.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "app/sync/byte_turns.hpp"
#include "services/call.hpp"

namespace velmarin::services {
namespace {

using Clock = app::ByteTurns::Clock;

// Beside another party's call just asked, only a message of the large size takes a turn: a
// report of a few KiB, whose delivery may wait on its partner's answer, is never made to wait.
TEST(LargeMessageTurn, OnlyALargeMessageTakesATurnBesideAnotherPartysCall) {
    std::vector<Clock::duration> waits;
    app::ByteTurns turns([] { return Clock::now(); },
                         [&](Clock::duration wait) { waits.push_back(wait); });
    const auto sender = turns.begin("device:sender");
    const auto other = turns.begin("device:other");
    grpc::ServerContext context;
    const Call call{.context = context, .subject = std::nullopt, .under_way = &sender};

    { const LargeMessageTurn small(call, LargeMessageTurn::kLargeBytes - 1); }
    EXPECT_TRUE(waits.empty());
    { const LargeMessageTurn large(call, LargeMessageTurn::kLargeBytes); }
    EXPECT_EQ(waits.size(), 1u);

    // A call mounted without the listener's shares has no turns to take.
    const Call unshared{.context = context, .subject = std::nullopt};
    { const LargeMessageTurn large(unshared, LargeMessageTurn::kLargeBytes); }
    EXPECT_EQ(waits.size(), 1u);
}

}  // namespace
}  // namespace velmarin::services
