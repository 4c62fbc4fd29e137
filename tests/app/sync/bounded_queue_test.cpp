/*
 * Checks when BoundedQueue blocks, what wakes it and what survives a close. A full queue holds
 * writers and an empty one holds readers until room, a value, a close or a stop arrives. The
 * threaded tests do not force the other thread to be waiting first; the expected result is the
 * same in either order.
 */
#include "app/sync/bounded_queue.hpp"

#include <optional>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

namespace {

using velmarin::app::BoundedQueue;

TEST(BoundedQueue, CloseWakesAWaitingReader) {
    BoundedQueue<int> queue(8);
    // Starts with a value, so that an empty result must have been written by the reader.
    std::optional<int> got = 1;
    std::jthread reader([&] { got = queue.pop(); });
    queue.close();
    reader.join();
    EXPECT_EQ(got, std::nullopt);
}

TEST(BoundedQueue, ReadersTakeWhatWasQueuedBeforeTheClose) {
    BoundedQueue<int> queue(8);
    ASSERT_TRUE(queue.push(1));
    ASSERT_TRUE(queue.push(2));
    queue.close();
    EXPECT_FALSE(queue.push(3));
    EXPECT_EQ(queue.pop(), 1);
    EXPECT_EQ(queue.pop(), 2);
    EXPECT_EQ(queue.pop(), std::nullopt);
}

TEST(BoundedQueue, AWriterWaitsForRoomAndKeepsTheOrder) {
    BoundedQueue<int> queue(2);
    ASSERT_TRUE(queue.try_push(1));
    ASSERT_TRUE(queue.try_push(2));
    EXPECT_FALSE(queue.try_push(3));
    std::jthread writer([&] { EXPECT_TRUE(queue.push(3)); });
    // Frees the one slot that the writer needs; joining it before this pop would deadlock.
    EXPECT_EQ(queue.pop(), 1);
    writer.join();
    EXPECT_EQ(queue.pop(), 2);
    EXPECT_EQ(queue.pop(), 3);
}

TEST(BoundedQueue, CloseWakesAWriterWaitingForRoom) {
    BoundedQueue<int> queue(1);
    ASSERT_TRUE(queue.push(1));
    bool pushed = true;
    std::jthread writer([&] { pushed = queue.push(2); });
    queue.close();
    writer.join();
    EXPECT_FALSE(pushed);
    // The close refused the waiting 2 but kept the 1 that was already queued.
    EXPECT_EQ(queue.pop(), 1);
    EXPECT_EQ(queue.pop(), std::nullopt);
}

TEST(BoundedQueue, AStopWakesAWaitingReader) {
    BoundedQueue<int> queue(8);
    std::stop_source stop;
    std::optional<int> got = 1;
    std::jthread reader([&] { got = queue.pop(stop.get_token()); });
    stop.request_stop();
    reader.join();
    EXPECT_EQ(got, std::nullopt);
    // A stop ends one caller's wait only; the queue itself stays open.
    EXPECT_FALSE(queue.closed());
}

}  // namespace
