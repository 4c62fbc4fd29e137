#include "asr_whisper/lane_workers.hpp"

#include <gtest/gtest.h>
#include <omp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <latch>
#include <mutex>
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

std::size_t process_threads() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// Runs an OpenMP team of `threads` as the runtime does for each step of a decode, and gives the
// system ids of the team's other threads.
std::set<pid_t> run_team(int threads) {
    std::set<pid_t> team;
    std::mutex lock;
#pragma omp parallel num_threads(threads)
    {
        if (omp_get_thread_num() != 0) {
            const std::lock_guard hold(lock);
            team.insert(static_cast<pid_t>(syscall(SYS_gettid)));
        }
    }
    return team;
}

void let_openmp_threads_go() {
    omp_pause_resource_all(omp_pause_soft);
}

TEST(LaneWorkers, AfterTwoDecodesAtOnceALoneDecodeHasNoOtherLanesComputeThreadsBesideIt) {
    const std::size_t before = process_threads();
    LaneWorkers workers(let_openmp_threads_go);
    // Two lanes decode at once, two threads each: each lane thread leads a team of its own.
    std::latch both_running(2);
    auto together = [&] {
        run_team(2);
        both_running.count_down();
        both_running.wait();
    };
    auto first =
        std::async(std::launch::async, [&] { workers.run(LaneTarget::processor(), together); });
    workers.run(LaneTarget::processor(), together);
    first.get();
    ASSERT_EQ(workers.threads(LaneTarget::processor()), 2U);

    // A lone decode at four: the process holds the two lane threads and that decode's team, and
    // not the other lane's idle team as well (which would make OpenMP sleep at every step).
    std::set<pid_t> lone_team;
    std::size_t during = 0;
    workers.run(LaneTarget::processor(), [&] {
        lone_team = run_team(4);
        during = process_threads();
    });
    EXPECT_EQ(lone_team.size(), 3U);
    EXPECT_EQ(during, before + 2 + 3);

    // The next lone decode, with nobody in between, keeps the team it had.
    std::set<pid_t> again;
    workers.run(LaneTarget::processor(), [&] { again = run_team(4); });
    EXPECT_EQ(again, lone_team);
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
