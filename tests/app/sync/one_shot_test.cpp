/*
 * Checks a channel that carries at most one value from a sender to a receiver. The wait ends with
 * the value, or with nothing if the sender is destroyed unused or a stop is requested.
 */
#include "app/sync/one_shot.hpp"

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using velmarin::app::one_shot;

TEST(OneShot, TheReceiverGetsTheValueSentFromAnotherThread) {
    auto [sender, receiver] = one_shot<std::string>();
    std::jthread answer([sender = std::move(sender)]() mutable { sender.send("done"); });
    EXPECT_EQ(receiver.receive(), "done");
}

TEST(OneShot, ASenderGoneWithoutSendingEndsTheWaitWithNothing) {
    auto [sender, receiver] = one_shot<int>();
    // The closure owns the sender and is destroyed with its thread, without sending.
    std::jthread drop([sender = std::move(sender)] {});
    EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(OneShot, OnlyTheFirstSendCounts) {
    auto [sender, receiver] = one_shot<int>();
    EXPECT_TRUE(sender.send(1));
    EXPECT_FALSE(sender.send(2));
    EXPECT_EQ(receiver.receive(), 1);
}

TEST(OneShot, AStopEndsTheWaitAndTheValueCanStillArrive) {
    auto [sender, receiver] = one_shot<int>();
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(receiver.receive(stop.get_token()), std::nullopt);
    sender.send(3);
    // The value is already there, so the hour is only an upper limit and is not waited out.
    EXPECT_EQ(receiver.receive_for(std::chrono::hours(1)), 3);
}

}  // namespace
