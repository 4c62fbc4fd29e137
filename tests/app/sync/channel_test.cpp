/*
 * Checks the channel's two ends and how the loss of either one reaches the other. Senders can be
 * copied, and the receiver sees the end only when the last copy is gone and the queued values are
 * taken; once the receiver is gone, sends fail. Tests drop an end by moving it into a local whose
 * scope closes at once, since names from a structured binding cannot be destroyed early.
 */
#include "app/sync/channel.hpp"

#include <chrono>
#include <optional>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

namespace {

using velmarin::app::channel;
using velmarin::app::unbounded_channel;

TEST(Channel, TheReceiverEndsAfterWhatTheLastSenderSent) {
    auto [sender, receiver] = channel<int>(4);
    auto copy = sender;
    ASSERT_TRUE(sender.send(1));
    { auto gone = std::move(sender); }
    // The first sender is gone but its copy still counts, so the channel stays open.
    EXPECT_FALSE(receiver.senders_gone());
    ASSERT_TRUE(copy.send(2));
    { auto gone = std::move(copy); }
    // This turns true while 1 and 2 are still queued, so it does not mean that nothing is left to
    // receive.
    EXPECT_TRUE(receiver.senders_gone());
    EXPECT_EQ(receiver.receive(), 1);
    EXPECT_EQ(receiver.receive(), 2);
    EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(Channel, ASendLearnsThatTheReceiverHasGone) {
    auto [sender, receiver] = channel<int>(4);
    EXPECT_FALSE(sender.receiver_gone());
    { auto gone = std::move(receiver); }
    EXPECT_TRUE(sender.receiver_gone());
    EXPECT_FALSE(sender.send(1));
    EXPECT_FALSE(sender.try_send(2));
}

TEST(Channel, AReceiverGoingAwayWakesASenderWaitingForRoom) {
    auto [sender, receiver] = channel<int>(1);
    ASSERT_TRUE(sender.send(1));
    bool sent = true;
    // The thread owns the only sender. With capacity one and a value already queued, its send can
    // end only when the receiver goes away, whether that happens before or during the wait.
    std::jthread writer([&, s = std::move(sender)]() mutable { sent = s.send(2); });
    { auto gone = std::move(receiver); }
    writer.join();
    EXPECT_FALSE(sent);
}

TEST(Channel, TheLastSenderGoingAwayWakesAWaitingReceiver) {
    auto [sender, receiver] = channel<int>(1);
    std::optional<int> got = 7;
    // The receiver moves into the thread and the only sender is dropped outside, so the wait ends
    // with nothing instead of hanging. The initial 7 shows that the result was overwritten.
    std::jthread reader([&, r = std::move(receiver)]() mutable { got = r.receive(); });
    { auto gone = std::move(sender); }
    reader.join();
    EXPECT_EQ(got, std::nullopt);
}

TEST(Channel, ABoundedTrySendDropsWhatFindsNoRoom) {
    auto [sender, receiver] = channel<int>(2);
    EXPECT_TRUE(sender.try_send(1));
    EXPECT_TRUE(sender.try_send(2));
    EXPECT_FALSE(sender.try_send(3));
    // Taking the 1 frees a slot for the 4. The refused 3 is not kept and would have to be sent
    // again.
    EXPECT_EQ(receiver.try_receive(), 1);
    EXPECT_TRUE(sender.try_send(4));
}

TEST(Channel, AnUnboundedChannelNeverRefusesForWantOfRoom) {
    auto [sender, receiver] = unbounded_channel<int>();
    for (int i = 0; i < 10'000; ++i) {
        ASSERT_TRUE(sender.try_send(i));
    }
    EXPECT_EQ(receiver.receive(), 0);
}

TEST(Channel, ReceiveUntilGivesUpAtTheDeadline) {
    auto [sender, receiver] = channel<int>(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    EXPECT_EQ(receiver.receive_until(deadline), std::nullopt);
    // Guards against a wait that gives up early.
    EXPECT_GE(std::chrono::steady_clock::now(), deadline);
    EXPECT_TRUE(sender.send(3));
    // The deadline has passed by now, but a value that is already queued is still handed over.
    EXPECT_EQ(receiver.receive_until(deadline), 3);
}

TEST(Channel, AStopEndsAWaitingReceiveButNotTheChannel) {
    auto [sender, receiver] = channel<int>(1);
    std::stop_source stop;
    std::optional<int> got = 1;
    std::jthread reader([&] { got = receiver.receive(stop.get_token()); });
    stop.request_stop();
    reader.join();
    EXPECT_EQ(got, std::nullopt);
    // The stopped receive took nothing and left the receiver usable, so a later send and receive
    // work as before.
    EXPECT_TRUE(sender.send(2));
    EXPECT_EQ(receiver.receive(), 2);
}

TEST(Channel, AMovedFromEndIsInert) {
    auto [sender, receiver] = channel<int>(1);
    auto moved_sender = std::move(sender);
    auto moved_receiver = std::move(receiver);
    EXPECT_FALSE(sender.send(1));
    // A moved-from sender has no channel left and answers as if its receiver had gone, although
    // the real one lives on in moved_receiver.
    EXPECT_TRUE(sender.receiver_gone());
    EXPECT_EQ(receiver.try_receive(), std::nullopt);
    EXPECT_TRUE(moved_sender.send(2));
    EXPECT_EQ(moved_receiver.receive(), 2);
}

}  // namespace
