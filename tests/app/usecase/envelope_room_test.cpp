#include "app/usecase/envelope_room.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/clock_fake.hpp"
#include "fakes/relay_fake.hpp"

namespace {

using velmarin::app::EnvelopeRoom;
using velmarin::app::RelayRefusal;
using velmarin::app::testing::FakeClock;
using velmarin::app::testing::FakeRelayStore;
using velmarin::domain::DeviceId;
using velmarin::domain::StoreError;

constexpr std::uint64_t kKib = 1024;

const DeviceId heavy{"device-heavy"};
const DeviceId lighter{"device-lighter"};
const DeviceId newcomer{"device-newcomer"};
const DeviceId late{"device-late"};

// A bound of 100 KiB whose last 40 are kept for senders holding less than the heaviest, and
// whose last 10 of those for senders holding nothing; the other bound too large to matter.
constexpr EnvelopeRoom::Bound kSmall{
    .bytes = 100 * kKib, .kept = 40 * kKib, .for_newcomers = 10 * kKib};
constexpr EnvelopeRoom::Bound kLarge{
    .bytes = 1'000'000 * kKib, .kept = 1'000 * kKib, .for_newcomers = 100 * kKib};

struct BoundCase {
    std::string name;
    EnvelopeRoom::Bounds bounds;
    // The heaviest sender's envelopes go to one recipient, or by turns to several (the bound in
    // all weighs every queue together).
    bool spread;
    RelayRefusal share_held;
    RelayRefusal full;
};

void PrintTo(const BoundCase& bound, std::ostream* out) {
    *out << bound.name;
}

class EnvelopeBound : public ::testing::TestWithParam<BoundCase> {
  protected:
    std::shared_ptr<FakeRelayStore> store =
        std::make_shared<FakeRelayStore>(std::make_shared<FakeClock>());
    EnvelopeRoom room{store, GetParam().bounds};
    int reports = 0;

    // One envelope from `from`, for `to`, that keeps 10 KiB: its fields and row with its sealed
    // bytes.
    std::expected<bool, velmarin::app::RelayError> send(const DeviceId& from, const DeviceId& to) {
        const auto report = "report-" + std::to_string(++reports);
        const std::vector<std::uint8_t> sealed(
            10 * kKib - velmarin::app::envelope_cost(report.size(), std::size("handoff") - 1, 0),
            0x5a);
        return room.queue(from, to, report, 1, "handoff", sealed);
    }
    DeviceId recipient(int envelope) const {
        return DeviceId(GetParam().spread ? "device-away-" + std::to_string(envelope % 3)
                                          : "device-away-0");
    }
    static RelayRefusal refusal(const std::expected<bool, velmarin::app::RelayError>& sent) {
        return std::get<RelayRefusal>(sent.error());
    }
};

TEST_P(EnvelopeBound, TheHeaviestSenderIsRefusedAndOneHoldingLessOrNothingIsServed) {
    const auto& bound = GetParam();
    // Alone, the heaviest fills the room up to the part kept for others.
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(send(heavy, recipient(i)), true) << i;
    }
    auto refused = send(heavy, recipient(6));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refusal(refused), bound.share_held);

    // A sender holding nothing, then less than the heaviest, is served in the kept part...
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(send(lighter, recipient(0)), true) << i;
        auto again = send(heavy, recipient(i));
        ASSERT_FALSE(again);
        EXPECT_EQ(refusal(again), bound.share_held);
    }
    // ...but not in the last of it, which is left to a sender holding nothing.
    auto last = send(lighter, recipient(0));
    ASSERT_FALSE(last);
    EXPECT_EQ(refusal(last), bound.share_held);
    ASSERT_EQ(send(newcomer, recipient(0)), true);

    // Past the bound nobody is served, and nothing already queued gave way.
    auto full = send(late, recipient(0));
    ASSERT_FALSE(full);
    EXPECT_EQ(refusal(full), bound.full);
    const auto queued = store->envelopes();
    ASSERT_EQ(queued.size(), 10u);
    EXPECT_EQ(std::ranges::count(queued, heavy, &velmarin::app::QueuedEnvelope::from), 6);
    EXPECT_EQ(std::ranges::count(queued, lighter, &velmarin::app::QueuedEnvelope::from), 3);
    EXPECT_EQ(std::ranges::count(queued, newcomer, &velmarin::app::QueuedEnvelope::from), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, EnvelopeBound,
    ::testing::Values(BoundCase{.name = "PerRecipient",
                                .bounds = {.per_recipient = kSmall, .in_all = kLarge},
                                .spread = false,
                                .share_held = RelayRefusal::QueueShareHeld,
                                .full = RelayRefusal::QueueFull},
                      BoundCase{.name = "InAll",
                                .bounds = {.per_recipient = kLarge, .in_all = kSmall},
                                .spread = true,
                                .share_held = RelayRefusal::QueuedShareHeld,
                                .full = RelayRefusal::QueuedFull}),
    [](const auto& info) { return info.param.name; });

TEST(EnvelopeRoomTexts, EachRefusalSaysWhoseShareIsHeld) {
    EXPECT_EQ(to_string(RelayRefusal::QueueShareHeld),
              "this workstation already has its share of the reports this server keeps for that "
              "workstation while it is away; it can send more once that workstation has fetched "
              "what it was sent");
    EXPECT_EQ(to_string(RelayRefusal::QueuedShareHeld),
              "this workstation already has its share of the reports this server keeps for "
              "workstations that are away; it can send more once its partners have fetched what "
              "it sent");
    EXPECT_EQ(to_string(RelayRefusal::QueueFull),
              "this server is already keeping as many reports for that workstation as it will "
              "until it comes back");
    EXPECT_EQ(to_string(RelayRefusal::QueuedFull),
              "this server is already keeping as many reports as it will for workstations that "
              "are away");
}

TEST(EnvelopeRoomStore, WhatIsQueuedIsReadOnceAWhileAndWhatLeftCountsAgainAfterIt) {
    auto store = std::make_shared<FakeRelayStore>(std::make_shared<FakeClock>());
    std::chrono::steady_clock::time_point now{};
    EnvelopeRoom room{store, {.per_recipient = kSmall, .in_all = kLarge}, [&now] { return now; }};
    const std::vector<std::uint8_t> sealed(10 * kKib, 1);
    int report = 0;
    const auto send = [&] {
        return room.queue(heavy, newcomer, "report-" + std::to_string(++report), 1, "handoff",
                          sealed);
    };
    while (send()) {
        ASSERT_LT(report, 20);
    }
    // A sender refused in a loop does not make the store sum the queues at every call.
    for (int i = 0; i < 50; ++i) {
        ASSERT_FALSE(send());
    }
    const auto reads = [&] { return std::ranges::count(store->calls(), "queued_by_sender"); };
    EXPECT_EQ(reads(), 1);

    // Its partner takes what waited; once what was read is old, the sender is served again.
    for (const auto& envelope : store->envelopes()) {
        ASSERT_TRUE(store->drop_envelope(envelope.id));
    }
    now += EnvelopeRoom::kReread - std::chrono::seconds(1);
    EXPECT_FALSE(send());
    now += std::chrono::seconds(1);
    EXPECT_TRUE(send());
    EXPECT_EQ(reads(), 2);
}

TEST(EnvelopeRoomStore, AFailureToWeighWhatIsQueuedStoresNothing) {
    auto store = std::make_shared<FakeRelayStore>(std::make_shared<FakeClock>());
    store->fail("queued_by_sender", StoreError::unavailable("the database is locked"));
    EnvelopeRoom room{store};
    const std::vector<std::uint8_t> sealed(16, 1);

    auto sent = room.queue(heavy, newcomer, "report", 1, "handoff", sealed);

    ASSERT_FALSE(sent);
    EXPECT_EQ(to_string(std::get<StoreError>(sent.error())), "the database is locked");
    EXPECT_TRUE(store->envelopes().empty());
}

}  // namespace
