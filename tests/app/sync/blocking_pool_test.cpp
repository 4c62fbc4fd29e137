/*
 * Checks BlockingPool's two ways of taking work: submit returns a future for the result or
 * exception, while spawn only tells whether the job was accepted. A bounded queue feeds the
 * workers, and jobs already accepted are expected to run even after the pool is closed.
 */
#include "app/sync/blocking_pool.hpp"

#include <stdexcept>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "app/sync/one_shot.hpp"
#include "app/sync/panic_counter.hpp"

namespace {

using velmarin::app::BlockingPool;
using velmarin::app::one_shot;
using velmarin::app::panic_count;

TEST(BlockingPool, RunsWorkOffTheCallersThreadAndHandsBackItsResult) {
    BlockingPool pool(2, 4);
    auto future = pool.submit([] { return std::this_thread::get_id(); });
    ASSERT_TRUE(future.has_value());
    EXPECT_NE(future->get(), std::this_thread::get_id());
}

TEST(BlockingPool, AnExceptionOfSubmittedWorkReachesTheCaller) {
    BlockingPool pool(1, 1);
    auto future = pool.submit([]() -> int { throw std::runtime_error("disk gone"); });
    ASSERT_TRUE(future.has_value());
    EXPECT_THROW(future->get(), std::runtime_error);
}

TEST(BlockingPool, AJobThatThrowsIsAPanicAndTheWorkerCarriesOn) {
    // The counter is shared by the whole process, so tests compare it with an earlier reading and
    // not with zero.
    const auto before = panic_count();
    BlockingPool pool(1, 2);
    ASSERT_TRUE(pool.spawn([] { throw std::runtime_error("bad statement"); }));
    auto after = pool.submit([] { return 5; });
    ASSERT_TRUE(after.has_value());
    // With a single worker, this result arrives only after the throwing job is finished, so the
    // count below is settled.
    EXPECT_EQ(after->get(), 5);
    EXPECT_EQ(panic_count(), before + 1);
}

TEST(BlockingPool, AFullQueueHoldsTheCallerUntilItsStop) {
    BlockingPool pool(1, 1);
    auto [release, held] = one_shot<int>();
    auto [started, running] = one_shot<int>();
    // Occupy the only worker, then fill the only queue slot.
    ASSERT_TRUE(pool.spawn([held = std::move(held), started = std::move(started)]() mutable {
        started.send(1);
        held.receive();
    }));
    // Waits until the worker has taken the first job out of the queue. Otherwise the next spawn
    // could find the slot still occupied and block with no stop to end it.
    ASSERT_EQ(running.receive(), 1);
    ASSERT_TRUE(pool.spawn([] {}));

    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(pool.spawn([] {}, stop.get_token()));
    // Lets the blocked job return, so that the worker can finish before the pool is destroyed.
    release.send(0);
}

TEST(BlockingPool, QueuedJobsStillRunWhenThePoolCloses) {
    int ran = 0;
    {
        BlockingPool pool(1, 4);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(pool.spawn([&ran] { ++ran; }));
        }
        pool.close();
        EXPECT_FALSE(pool.spawn([&ran] { ran += 100; }));
    }
    // The count is read after the pool is destroyed, when no worker can still be writing to it.
    EXPECT_EQ(ran, 3);
}

}  // namespace
