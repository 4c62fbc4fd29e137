#include "services/envelope.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace velmarin::services {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

system_clock::time_point at(std::chrono::milliseconds since_epoch) {
    return system_clock::time_point(since_epoch);
}

TEST(ServerTime, IsWholeSecondsAndZeroBeforeTheEpoch) {
    struct Case {
        std::chrono::milliseconds since_epoch;
        std::string text;
    };
    const std::vector<Case> cases = {
        {std::chrono::milliseconds(1'765'619'999'999), "1765619999"},
        {std::chrono::milliseconds(0), "0"},
        {std::chrono::milliseconds(999), "0"},
        {std::chrono::milliseconds(-1), "0"},
        {std::chrono::milliseconds(-5'000), "0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(server_time(at(c.since_epoch)), c.text) << c.since_epoch.count();
    }
}

TEST(ResponseContext, CarriesTheRequestIdAndKeepsUp) {
    v1::RequestContext request;
    request.set_request_id("5b7c0a52-6f0e-4c1c-9a57-0d7f4a3c2b11");
    request.set_priority(v1::PRIORITY_BATCH);
    const auto context = response_context(&request, system_clock::time_point(seconds(42)));
    EXPECT_EQ(context.request_id(), "5b7c0a52-6f0e-4c1c-9a57-0d7f4a3c2b11");
    EXPECT_EQ(context.server_time(), "42");
    EXPECT_EQ(context.pace_hint(), v1::PACE_HINT_KEEPING_UP);
    EXPECT_EQ(context.retry_after_ms(), 0u);
    EXPECT_EQ(context.queue_depth(), 0u);
}

TEST(ResponseContext, WithoutARequestContextEncodesOnlyTimeAndPace) {
    const auto context = response_context(nullptr, system_clock::time_point(seconds(7)));
    EXPECT_EQ(context.request_id(), "");
    // Field 2 "7", then field 3 varint 1: nothing else is on the wire.
    EXPECT_EQ(context.SerializeAsString(), std::string("\x12\x01"
                                                       "7\x18\x01",
                                                       5));
}

TEST(JobPriority, FollowsTheProtocolNumberAndFallsBackToTake) {
    struct Case {
        int number;
        app::JobPriority priority;
    };
    const std::vector<Case> cases = {
        {0, app::JobPriority::Take},   {1, app::JobPriority::Interactive},
        {2, app::JobPriority::Commit}, {3, app::JobPriority::Take},
        {4, app::JobPriority::Batch},  {5, app::JobPriority::Take},
        {7, app::JobPriority::Take},   {-1, app::JobPriority::Take},
    };
    for (const auto& c : cases) {
        v1::RequestContext request;
        request.set_priority(static_cast<v1::Priority>(c.number));
        EXPECT_EQ(job_priority(&request), c.priority) << c.number;
    }
    EXPECT_EQ(job_priority(nullptr), app::JobPriority::Take);
}

TEST(JobPriority, AnUnknownNumberSurvivesTheWire) {
    // Priority 7 on the wire (field 2, varint 7) decodes and is scheduled as take.
    v1::RequestContext request;
    ASSERT_TRUE(request.ParseFromString(std::string("\x10\x07", 2)));
    EXPECT_EQ(static_cast<int>(request.priority()), 7);
    EXPECT_EQ(job_priority(&request), app::JobPriority::Take);
}

TEST(ProtocolPriority, NumbersTheSchedulerPrioritiesOneToFour) {
    EXPECT_EQ(protocol_priority(app::JobPriority::Interactive), v1::PRIORITY_INTERACTIVE);
    EXPECT_EQ(protocol_priority(app::JobPriority::Commit), v1::PRIORITY_COMMIT);
    EXPECT_EQ(protocol_priority(app::JobPriority::Take), v1::PRIORITY_TAKE);
    EXPECT_EQ(protocol_priority(app::JobPriority::Batch), v1::PRIORITY_BATCH);
}

}  // namespace
}  // namespace velmarin::services
