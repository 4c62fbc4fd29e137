#include "asr_whisper/lane_workers.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <set>
#include <stdexcept>

#include "app/sync/panic_counter.hpp"

namespace velmarin::asr {
namespace {

using domain::LaneTarget;

TEST(LaneWorkers, OneLaneDecodesOnOneThreadThatIsNotTheCallers) {
    LaneWorkers workers;
    std::set<std::thread::id> seen;
    for (int i = 0; i < 5; ++i) {
        workers.run(LaneTarget::default_target(), [&] { seen.insert(std::this_thread::get_id()); });
    }
    EXPECT_EQ(seen.size(), 1U);
    EXPECT_FALSE(seen.contains(std::this_thread::get_id()));
    EXPECT_EQ(workers.threads(LaneTarget::default_target()), 1U);
}

TEST(LaneWorkers, BusyThreadsMakeRoomForAnotherAndTargetsKeepTheirOwn) {
    LaneWorkers workers;
    std::latch both_running(2);
    auto job = [&] {
        both_running.count_down();
        both_running.wait();
    };
    auto first =
        std::async(std::launch::async, [&] { workers.run(LaneTarget::default_target(), job); });
    workers.run(LaneTarget::default_target(), job);
    first.get();
    EXPECT_EQ(workers.threads(LaneTarget::default_target()), 2U);
    workers.run(LaneTarget::default_target(), [] {});
    EXPECT_EQ(workers.threads(LaneTarget::default_target()), 2U);

    workers.run(LaneTarget::processor(), [] {});
    EXPECT_EQ(workers.threads(LaneTarget::processor()), 1U);
}

TEST(LaneWorkers, StoppingATargetEndsItsThreadsAndALaterJobStartsAfresh) {
    LaneWorkers workers;
    workers.run(LaneTarget::processor(), [] {});
    workers.stop(LaneTarget::processor());
    EXPECT_EQ(workers.threads(LaneTarget::processor()), 0U);
    int ran = 0;
    workers.run(LaneTarget::processor(), [&] { ++ran; });
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(workers.threads(LaneTarget::processor()), 1U);
    workers.stop(LaneTarget::default_target());  // none there: nothing to do
}

TEST(LaneWorkers, AJobThatThrowsIsCountedAndHandedBack) {
    LaneWorkers workers;
    const auto panics = app::panic_count();
    EXPECT_THROW(workers.run(LaneTarget::processor(), [] { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    EXPECT_EQ(app::panic_count(), panics + 1);
    int ran = 0;
    workers.run(LaneTarget::processor(), [&] { ++ran; });
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(workers.threads(LaneTarget::processor()), 1U);
}

}  // namespace
}  // namespace velmarin::asr
