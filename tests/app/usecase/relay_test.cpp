/*
 * Exercises the relay's decisions about who may send to whom, how much audio may be held, and what
 * is dropped when. Admission returns a reservation that counts against the room for as long as it
 * lives, while finished takes count through the rows of the store, so the tests control scope and
 * stored rows to set up each level of use. Sweeping, unpairing and the check at start keep rows
 * and audio files in step. Two clocks are involved: the wall clock dates the rows, and a settable
 * steady clock measures the pace of uploads.
 */
#include "app/usecase/relay.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/clock_fake.hpp"
#include "fakes/relay_fake.hpp"

namespace {

using namespace std::chrono_literals;
using velmarin::app::RelayError;
using velmarin::app::RelayRefusal;
using velmarin::app::RelayUseCase;
using velmarin::app::SweepResult;
using velmarin::app::take_keys_cost;
using velmarin::app::TakeKey;
using velmarin::app::testing::FakeClock;
using velmarin::app::testing::FakeRelayBlobs;
using velmarin::app::testing::FakeRelayStore;
using velmarin::domain::DeviceId;
using velmarin::domain::StoreError;

const DeviceId a{"device-a"};
const DeviceId b{"device-b"};
const DeviceId c{"device-c"};

// The keys of the takes these tests admit, as long as a real client's, and what they keep in the
// relay's room besides the audio.
const TakeKey kKey{.report_id = "2f9c41e0-7d7a-4c55-9a51-0d3e8b1f6a24",
                   .take_id = "a61c2b7e-90f4-4e1d-8f3b-5c2d7e9a0b13",
                   .digest = std::string(64, 'e')};
// Each admission costs its announced bytes plus this amount, so the cases subtract it wherever a
// sum must land exactly on a limit.
const std::uint64_t kKeys = take_keys_cost(kKey);

// Member order matters: the store's initializer needs the clock, and the use case needs all of
// them. The steady clock is read through a lambda over a member, so a test moves time by adding to
// that member.
class Relay : public ::testing::Test {
  protected:
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeRelayStore> store = std::make_shared<FakeRelayStore>(clock);
    std::shared_ptr<FakeRelayBlobs> blobs = std::make_shared<FakeRelayBlobs>();
    std::chrono::steady_clock::time_point steady_now{};
    RelayUseCase relay{store, blobs, clock, [this] { return steady_now; }};

    // Rounded down to whole seconds, the resolution in which the store's rows are dated.
    std::chrono::sys_seconds now() const {
        return std::chrono::floor<std::chrono::seconds>(clock->now());
    }

    // Admits a take of `bytes` from `from` and keeps it whole for `to`, as a finished upload.
    std::expected<void, RelayError> send(const DeviceId& from, const DeviceId& to,
                                         std::uint64_t bytes) {
        // The reservation lives until this function returns, so the take is counted without a gap:
        // first as reserved, then as a row. Afterwards only the row remains.
        auto upload = relay.admit_take(from, bytes, kKey);
        if (!upload) {
            return std::unexpected(upload.error());
        }
        store->put_audio(from, to, bytes, now());
        return {};
    }

    // Counts rows rather than bytes, which is how the tests show that a refused sender lost
    // nothing it had already left.
    std::size_t takes_from(const DeviceId& sender) const {
        return static_cast<std::size_t>(std::ranges::count_if(
            store->audio(), [&](const auto& held) { return held.from == sender; }));
    }
};

// Both alternatives of the error have a text, so a test can compare or print a failure without
// knowing which one it got.
std::string shown(const RelayError& error) {
    if (const auto* refusal = std::get_if<RelayRefusal>(&error)) {
        return std::string(to_string(*refusal));
    }
    return to_string(std::get<StoreError>(error));
}

TEST_F(Relay, ACallerNamingItselfIsRefusedWithoutAskingTheStore) {
    // Had the store been asked, the result would be this failure instead of the refusal, so the
    // order of the checks is visible.
    store->fail("are_paired", StoreError::unavailable("the database is locked"));

    // A separately built id with the same text: the comparison must go by value, not by object.
    auto route = relay.check_route(a, DeviceId("device-a"));

    ASSERT_FALSE(route);
    EXPECT_EQ(shown(route.error()), "a workstation cannot hand a report to itself");
    EXPECT_TRUE(store->calls().empty());
}

TEST_F(Relay, APairAllowsTheRouteInBothDirectionsAndNoOther) {
    // Paired in the order opposite to the first query, so the pair must be stored or looked up
    // without regard to order.
    ASSERT_TRUE(store->pair(b, a));

    EXPECT_TRUE(relay.check_route(a, b));
    EXPECT_TRUE(relay.check_route(b, a));
    auto other = relay.check_route(a, c);
    ASSERT_FALSE(other);
    EXPECT_EQ(std::get<RelayRefusal>(other.error()), RelayRefusal::NotPaired);
    EXPECT_EQ(shown(other.error()), "this workstation is not paired with that one");
}

// A caller must be able to tell "not paired" from "could not find out", since the second may pass
// when asked again.
TEST_F(Relay, AStoreFailureOnTheRouteIsReturnedNotTurnedIntoARefusal) {
    store->fail("are_paired", StoreError::unavailable("the database is locked"));

    auto route = relay.check_route(a, b);

    ASSERT_FALSE(route);
    EXPECT_EQ(std::get<StoreError>(route.error()),
              StoreError::unavailable("the database is locked"));
}

struct TakeCase {
    const char* name;
    std::uint64_t held;  // what one take from another pair keeps in the room, its keys included
    std::uint64_t size;  // announced, besides the take's keys
    std::optional<RelayRefusal> refusal;
    // Whether the decision needed the store: a take over the size limit is refused before anything
    // is read.
    bool store_asked;
};

// Adds a parameter to the existing fixture, so the table runs with the same fakes as the plain
// tests.
class TakeAdmission : public Relay, public ::testing::WithParamInterface<TakeCase> {};

TEST_P(TakeAdmission, HoldsTheLimits) {
    const auto& t = GetParam();
    if (t.held > 0) {
        // The room is filled by another sender, which leaves the asker holding nothing. It may
        // then use the room down to the last byte, and only the total decides.
        store->put_audio_keeping(c, b, t.held, now());
    }

    auto admitted = relay.admit_take(a, t.size, kKey);

    if (t.refusal) {
        ASSERT_FALSE(admitted);
        EXPECT_EQ(std::get<RelayRefusal>(admitted.error()), *t.refusal);
    } else {
        EXPECT_TRUE(admitted);
    }
    EXPECT_EQ(!store->calls().empty(), t.store_asked);
}

// The largest value the sums can hold, used to show that the total is not computed by an addition
// that wraps.
constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

// The total is 5,368,709,120 bytes (5 GiB) and the largest take 209,715,200 (200 MiB). With
// 5,368,709,000 less the keys already held, a take of 120 plus its keys lands exactly on the total
// and fits, while 121 does not. With the maximum less 100 held, adding a 200 MiB take would wrap
// round to a small sum and seem to fit, so the answer must still be Full.
INSTANTIATE_TEST_SUITE_P(
    Limits, TakeAdmission,
    ::testing::Values(
        TakeCase{"LargestTakeWithNothingHeld", 0, 209'715'200, std::nullopt, true},
        TakeCase{"OneByteOverTheLargestTake", 0, 209'715'201, RelayRefusal::TooLarge, false},
        TakeCase{"OversizedWhateverIsHeld", kMax, kMax, RelayRefusal::TooLarge, false},
        TakeCase{"ReachingTheTotalExactly", 5'368'709'000 - kKeys, 120, std::nullopt, true},
        TakeCase{"OneByteOverTheTotal", 5'368'709'000 - kKeys, 121, RelayRefusal::Full, true},
        TakeCase{"AnEmptyTakeFitsWhereItsKeysDo", 5'368'709'120 - kKeys, 0, std::nullopt, true},
        TakeCase{"AnEmptyTakeCostsItsKeysPastTheTotal", 5'368'709'120 - kKeys + 1, 0,
                 RelayRefusal::Full, true},
        TakeCase{"HeldSumNearTheTopDoesNotWrap", kMax - 100, 209'715'200, RelayRefusal::Full, true},
        TakeCase{"HeldSumAtTheTopDoesNotWrap", kMax, 1, RelayRefusal::Full, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Relay, TheRefusalsOfATakeSayWhy) {
    // The asker itself holds the entire room, and is nevertheless told that the server is full
    // rather than that its own share is used up.
    store->put_audio(a, b, 5'368'709'120, now());
    auto full = relay.admit_take(a, 1, kKey);
    // The size limit comes first, so this take is called too large although the room is full as
    // well.
    auto large = relay.admit_take(a, 209'715'201, kKey);

    ASSERT_FALSE(full);
    ASSERT_FALSE(large);
    EXPECT_EQ(shown(full.error()), "this server is already holding as much audio as it will");
    EXPECT_EQ(shown(large.error()), "that take is larger than this server will carry");
}

TEST_F(Relay, RoomHeldForATakeStillArrivingCountsUntilItIsGivenBack) {
    constexpr std::uint64_t kTake = 200ULL << 20;
    // Leaves room for one and a half takes with two sets of keys. The first take uses one and its
    // keys, so a second whole take is refused, while half a take and its keys fit exactly.
    store->put_audio_keeping(c, b, RelayUseCase::kAudioHeldInAll - kTake - kTake / 2 - 2 * kKeys,
                             now());
    {
        auto first = relay.admit_take(a, kTake, kKey);
        ASSERT_TRUE(first);
        auto second = relay.admit_take(b, kTake, kKey);
        ASSERT_FALSE(second);
        EXPECT_EQ(std::get<RelayRefusal>(second.error()), RelayRefusal::Full);
        // This reservation is a temporary and is released at the end of the statement.
        EXPECT_TRUE(relay.admit_take(b, kTake / 2, kKey));
    }
    // Leaving the block destroyed the first reservation, which alone returned its room: the take
    // was never stored.
    EXPECT_TRUE(relay.admit_take(a, kTake, kKey));
}

// Without the sums there is no knowing whether the take fits, so it is not admitted.
TEST_F(Relay, AStoreFailureOnTheHeldSumIsReturned) {
    store->fail("held_by_sender", StoreError::unavailable("disk I/O error"));

    auto admitted = relay.admit_take(a, 10, kKey);

    ASSERT_FALSE(admitted);
    EXPECT_EQ(std::get<StoreError>(admitted.error()), StoreError::unavailable("disk I/O error"));
}

TEST_F(Relay, ASenderOverItsShareIsRefusedWhileAnotherStillGetsIn) {
    // Keeps the reservations alive across the loop. Letting them go out of scope would release
    // each share before the next request.
    std::vector<velmarin::app::TakeReservation> held;
    for (int i = 0; i < 5; ++i) {
        auto admitted = relay.admit_take(a, RelayUseCase::kLargestTake, kKey);
        ASSERT_TRUE(admitted) << i;
        held.push_back(std::move(*admitted));
    }
    // A sixth of the largest takes is more than one sender's share, the room notwithstanding.
    auto over = relay.admit_take(a, RelayUseCase::kLargestTake, kKey);
    // Six takes would come to about 1,200 MiB, far below half of the room, so this refusal
    // concerns audio in transit at one time and not audio held.
    ASSERT_FALSE(over);
    EXPECT_EQ(std::get<RelayRefusal>(over.error()), RelayRefusal::ShareFull);
    EXPECT_EQ(shown(over.error()),
              "this workstation is already sending as much audio as this server takes from one "
              "workstation at a time");
    // The five reservations each cost a take and its keys, and this request adds its own keys, so
    // the sum equals the share exactly. The temporary is released at once.
    EXPECT_TRUE(relay.admit_take(a,
                                 velmarin::app::RelayRoom::kShareOfOneSender -
                                     5 * (RelayUseCase::kLargestTake + kKeys) - kKeys,
                                 kKey))
        << "what is left of the share, the take's keys counted";
    EXPECT_TRUE(relay.admit_take(c, RelayUseCase::kLargestTake, kKey));
    // Destroying one of the five makes way for another full take from the same sender.
    held.pop_back();
    EXPECT_TRUE(relay.admit_take(a, RelayUseCase::kLargestTake, kKey));
}

constexpr std::uint64_t kMiB = 1ULL << 20;

// A sender whose partner is switched off keeps every take it sends there for a week. It fills the
// room only while one more sender could still catch up with it: another pair's takes are taken,
// the heavy sender is refused meanwhile, and nothing it already left is dropped.
TEST_F(Relay, ASenderWhosePartnerIsAwayLeavesRoomForEveryOtherPair) {
    const DeviceId d{"device-d"};
    constexpr auto kTake = RelayUseCase::kLargestTake;
    int kept = 0;
    // The bound is higher than the 25 takes that would fit into 5,120 MiB, so the loop ends by
    // refusal and not by its count.
    for (int take = 0; take < 27; ++take) {
        if (!send(a, b, kTake)) {
            break;
        }
        ++kept;
    }
    // The 12th take brings the sender to 2,400 MiB and leaves 2,720, enough for a newcomer to
    // reach the same. A 13th would mean 2,600 held and 2,520 left. The keys add too little to
    // change this.
    EXPECT_EQ(kept, 12) << "alone, up to half the room";
    auto heavy = send(a, b, kTake);
    ASSERT_FALSE(heavy);
    EXPECT_EQ(std::get<RelayRefusal>(heavy.error()), RelayRefusal::RoomShareHeld);
    EXPECT_EQ(shown(heavy.error()),
              "this workstation already has its share of the audio this server holds for "
              "workstations that are away; it can send more once its partners have fetched what "
              "it sent");

    // Another pair sends on, up to where one more could still catch up with it.
    for (int take = 0; take < 6; ++take) {
        // With 2,400 MiB held by the first sender, the sixth take here means 1,200 held and 1,520
        // left. A seventh would mean 1,400 held and only 1,320 left, hence the refusal below.
        EXPECT_TRUE(send(c, b, kTake)) << take;
        EXPECT_FALSE(send(a, b, kTake)) << "the heavy sender is refused while the other sends";
    }
    auto seventh = send(c, b, kTake);
    ASSERT_FALSE(seventh);
    EXPECT_EQ(std::get<RelayRefusal>(seventh.error()), RelayRefusal::RoomShareHeld);
    EXPECT_TRUE(send(d, b, kTake)) << "a sender holding nothing gets in";
    // Now it would hold 400 MiB with 1,120 left, so a further newcomer could still draw level.
    EXPECT_TRUE(send(d, b, kTake)) << "and sends on while it holds the least";

    EXPECT_EQ(takes_from(a), 12u) << "nothing accepted is dropped";
}

// Two senders whose partners are away fill what they may, a third leaves a take, and then a pair
// whose partner fetches every take at once sends takes of a few minutes each. A fetched take is
// held for the week all the same, so that pair's sender holds more with every take, yet less
// than the heavy ones: none of its takes is refused, and the heavy ones are meanwhile.
TEST_F(Relay, APairWhoseSenderHoldsLittleSendsOnBesideSendersWhosePartnersAreAway) {
    const DeviceId d{"device-d"};
    const DeviceId e{"device-e"};
    const DeviceId f{"device-f"};
    // Sends the largest takes, then the rest, until `sender` holds `bytes` or is refused.
    const auto fill = [&](const DeviceId& sender,
                          std::uint64_t bytes) -> std::optional<RelayError> {
        // The last step takes only what is missing, so 800 MiB goes out as four takes of 200. An
        // empty result means everything was admitted.
        for (std::uint64_t held = 0; held < bytes;) {
            const auto take = std::min(RelayUseCase::kLargestTake, bytes - held);
            if (auto sent = send(sender, b, take); !sent) {
                return sent.error();
            }
            held += take;
        }
        return std::nullopt;
    };
    // The target is out of reach: the 13th take is refused, which leaves this sender at 2,400 MiB.
    const auto first = fill(a, 3'887 * kMiB);
    EXPECT_TRUE(first && std::holds_alternative<RelayRefusal>(*first) &&
                std::get<RelayRefusal>(*first) == RelayRefusal::RoomShareHeld)
        << "the first heavy sender is refused before it holds 3,887 MiB";
    EXPECT_FALSE(fill(c, 800 * kMiB));
    EXPECT_FALSE(fill(d, RelayUseCase::kLargestTake));

    // Multiplied by kMiB below, so one minute stands for one MiB. The seven lengths add up to 148
    // MiB and are sent three times over, 444 MiB in all.
    constexpr std::uint64_t kMinutes[] = {5, 12, 25, 50, 8, 30, 18};
    int admitted = 0;
    for (int take = 0; take < 21; ++take) {
        // At its last take this sender holds 444 MiB and 1,276 are left. The one holding 200 needs
        // 244 to catch up and a newcomer 444, together 688, so it still fits.
        const auto sent = send(e, f, kMinutes[take % std::size(kMinutes)] * kMiB);
        EXPECT_TRUE(sent) << "take " << take << ": " << (sent ? "" : shown(sent.error()));
        admitted += sent ? 1 : 0;
        EXPECT_FALSE(send(a, b, 5 * kMiB)) << "the heaviest gives way";
    }
    EXPECT_EQ(admitted, 21);
    // Another 200 would bring it to 1,000 MiB with 1,076 left, while those holding 200 and 444
    // would need 800 and 556, and a newcomer 1,000.
    EXPECT_FALSE(send(c, b, RelayUseCase::kLargestTake));
    EXPECT_TRUE(send(DeviceId("device-g"), b, RelayUseCase::kLargestTake))
        << "one more sender still gets in";
    EXPECT_EQ(takes_from(a), 12u) << "nothing accepted is dropped";
    EXPECT_EQ(takes_from(c), 4u);
}

// Who may add a take: each case holds finished takes (in MiB) and asks for one of `ask` MiB. A
// sender holding some gets it only while the room left after it lets every sender holding less,
// and one more yet to come, catch up with what the asker then holds.
TEST_F(Relay, ASenderHoldingSomeLeavesTheRoomThoseHoldingLessNeedToCatchUp) {
    const DeviceId d{"device-d"};
    struct Case {
        const char* name;
        std::vector<std::pair<DeviceId, std::uint64_t>> held;
        DeviceId asker;
        // Most cases use the size of the largest take; only the last overrides it.
        std::uint64_t ask = 200;
        std::optional<RelayRefusal> refusal;
    };
    // For example, with 3,000, 600 and 100 held, the middle sender asking for 200 would hold 800
    // and leave 1,220. The lightest would need 700 and a newcomer 800, 1,500 together, so it is
    // refused. The lightest asking for the same would hold 300, which only a newcomer has to
    // match, so it is admitted. An asker holding nothing skips this rule and is bound by the total
    // alone.
    const Case cases[] = {
        {.name = "alone, up to half the room",
         .held = {{a, 2'360}},
         .asker = a,
         .refusal = std::nullopt},
        {.name = "alone, past half the room",
         .held = {{a, 2'361}},
         .asker = a,
         .refusal = RelayRefusal::RoomShareHeld},
        {.name = "holding nothing, beside one holding most of the room",
         .held = {{a, 4'096}},
         .asker = c,
         .refusal = std::nullopt},
        {.name = "holding nothing, up to the last byte",
         .held = {{a, 4'920}},
         .asker = c,
         .refusal = std::nullopt},
        {.name = "the whole room held",
         .held = {{a, 5'120}},
         .asker = c,
         .refusal = RelayRefusal::Full},
        {.name = "leaving exactly what one more needs to catch up",
         .held = {{a, 2'720}, {c, 1'000}},
         .asker = c,
         .refusal = std::nullopt},
        {.name = "a MiB short of what one more needs to catch up",
         .held = {{a, 2'721}, {c, 1'000}},
         .asker = c,
         .refusal = RelayRefusal::RoomShareHeld},
        {.name = "within a third of the room, where one more could not catch up",
         .held = {{a, 3'072}, {c, 1'024}},
         .asker = c,
         .refusal = RelayRefusal::RoomShareHeld},
        {.name = "the heaviest of three",
         .held = {{a, 2'400}, {c, 1'360}, {d, 100}},
         .asker = a,
         .refusal = RelayRefusal::RoomShareHeld},
        {.name = "the lightest of three, beside two heavy",
         .held = {{a, 2'400}, {c, 1'360}, {d, 100}},
         .asker = d,
         .refusal = std::nullopt},
        {.name = "the middle one, where the lightest could not catch up",
         .held = {{a, 3'000}, {c, 600}, {d, 100}},
         .asker = c,
         .refusal = RelayRefusal::RoomShareHeld},
        {.name = "the lightest, where the middle one is refused",
         .held = {{a, 3'000}, {c, 600}, {d, 100}},
         .asker = d,
         .refusal = std::nullopt},
        {.name = "a small take, holding little, in the last of the room",
         .held = {{a, 3'000}, {c, 1'900}, {d, 10}},
         .asker = d,
         .ask = 5,
         .refusal = std::nullopt},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        store = std::make_shared<FakeRelayStore>(clock);
        // The fixture's use case was built over the earlier store, so every case needs its own
        // over the new one.
        RelayUseCase fresh{store, blobs, clock, [this] { return steady_now; }};
        for (const auto& [sender, mib] : t.held) {
            // The stated amount already includes the keys, which keeps the table in round MiB.
            store->put_audio_keeping(sender, b, mib * kMiB, now());
        }
        // The keys are taken off the announced size, so take and keys together weigh exactly `ask`
        // MiB and the cases at the boundary are exact to the byte.
        auto admitted = fresh.admit_take(t.asker, t.ask * kMiB - kKeys, kKey);
        EXPECT_EQ(admitted.has_value(), !t.refusal);
        if (t.refusal && !admitted) {
            EXPECT_EQ(std::get<RelayRefusal>(admitted.error()), *t.refusal);
        }
    }
}

// An upload keeps its whole room while it sends at least at the slowest link's pace after the
// first minute; one that falls behind keeps only what arrived, and what it sends later needs room.
TEST_F(Relay, AnUploadThatFallsBehindThePaceGivesBackItsRoom) {
    using velmarin::app::RelayRoom;
    // Just enough for one second at the slowest pace, and one byte less.
    for (const std::uint64_t sent : {RelayRoom::kSlowestLink, RelayRoom::kSlowestLink - 1}) {
        SCOPED_TRACE(sent);
        const bool keeps_pace = sent == RelayRoom::kSlowestLink;
        store = std::make_shared<FakeRelayStore>(clock);
        RelayUseCase fresh{store, blobs, clock, [this] { return steady_now; }};
        // Leaves room for exactly one largest take with its keys, so while that upload keeps its
        // reservation not even one byte fits beside it.
        store->put_audio_keeping(
            c, b, RelayUseCase::kAudioHeldInAll - RelayUseCase::kLargestTake - kKeys, now());
        auto upload = fresh.admit_take(a, RelayUseCase::kLargestTake, kKey);
        ASSERT_TRUE(upload);
        ASSERT_TRUE(upload->arrive(sent));
        steady_now += RelayRoom::kGrace;
        ASSERT_FALSE(fresh.admit_take(b, 1, kKey)) << "the first minute is free";
        // One second past the grace period, when the upload must have delivered one second's worth
        // at the slowest pace.
        steady_now += 1s;

        {
            // The slow upload now counts for what arrived plus its keys. The rest of the room is
            // the largest take less what arrived, and this request with its own keys fills it
            // exactly.
            auto other = fresh.admit_take(b, RelayUseCase::kLargestTake - sent - kKeys, kKey);
            EXPECT_EQ(other.has_value(), !keeps_pace);
            if (keeps_pace) {
                // An upload on pace keeps its room, so the steps below, which need the other
                // sender to have been admitted, do not apply.
                continue;
            }
            // The room is the other sender's now: the slow upload's next bytes find none.
            auto more = upload->arrive(1);
            ASSERT_FALSE(more);
            EXPECT_EQ(std::get<RelayRefusal>(more.error()), RelayRefusal::Full);
        }
        // The block has ended and with it the other reservation. Falling behind costs the upload
        // its claim on the room but does not end it.
        EXPECT_TRUE(upload->arrive(1)) << "it sends on while there is room";
    }
}

TEST_F(Relay, ASweepWithNothingOldDropsNothing) {
    store->put_envelope(a, b, now() - 24h);
    store->put_audio(a, b, 100, now() - 24h);

    auto swept = relay.sweep();

    ASSERT_TRUE(swept);
    EXPECT_EQ(*swept, SweepResult{});
    EXPECT_EQ(store->envelopes().size(), 1U);
    EXPECT_EQ(store->audio().size(), 1U);
}

// The limits are 30 days for envelopes and 7 days for takes. A row exactly at its cutoff stays,
// and one a second older goes.
TEST_F(Relay, TheSweepDropsEnvelopesBeforeTheCutoffThenOldTakesInTheStoresOrder) {
    const auto envelope_cutoff = now() - std::chrono::seconds{2'592'000};
    const auto take_cutoff = now() - std::chrono::seconds{604'800};
    store->put_envelope(a, b, envelope_cutoff - 1s);
    const auto at_cutoff = store->put_envelope(a, b, envelope_cutoff);
    const auto old_take = store->put_audio(a, b, 10, take_cutoff - 1s);
    const auto take_at_cutoff = store->put_audio(b, a, 10, take_cutoff);
    // Older than the first take but stored after it, so the expected result shows that the store's
    // order is kept and not re-sorted by age.
    const auto older_take = store->put_audio(b, a, 10, take_cutoff - 48h);

    auto swept = relay.sweep();

    ASSERT_TRUE(swept);
    EXPECT_EQ(swept->envelopes, 1U);
    EXPECT_EQ(swept->takes, (std::vector<std::int64_t>{old_take, older_take}));
    ASSERT_EQ(store->envelopes().size(), 1U);
    EXPECT_EQ(store->envelopes()[0].id, at_cutoff);
    ASSERT_EQ(store->audio().size(), 1U);
    EXPECT_EQ(store->audio()[0].id, take_at_cutoff);
    EXPECT_EQ(store->envelope_cutoffs(), (std::vector{clock->now() - 2'592'000s}));
    EXPECT_EQ(store->audio_cutoffs(), (std::vector{clock->now() - 604'800s}));
    const auto calls = store->calls();
    ASSERT_GE(calls.size(), 2U);
    // Envelopes go first, which decides what is left undone when one of the two steps fails.
    EXPECT_EQ(calls[0], "drop_envelopes_older_than");
    EXPECT_EQ(calls[1], "audio_older_than");
}

// The sweep stops at the first failed drop: the second and third takes both stay. The error
// carries the ids already dropped, as their rows are gone and a later sweep would not list them
// again.
TEST_F(Relay, ASweepThatFailsPartWayHandsBackTheTakesItAlreadyDropped) {
    const auto first = store->put_audio(a, b, 10, now() - 30 * 24h);
    const auto second = store->put_audio(a, b, 10, now() - 20 * 24h);
    const auto third = store->put_audio(a, b, 10, now() - 10 * 24h);
    store->fail_drop_of(second);

    auto swept = relay.sweep();

    ASSERT_FALSE(swept);
    EXPECT_EQ(swept.error().error, StoreError::unavailable("the disk is full"));
    EXPECT_EQ(swept.error().dropped, (std::vector<std::int64_t>{first}));
    ASSERT_EQ(store->audio().size(), 2U);
    EXPECT_EQ(store->audio()[1].id, third);
}

// The take is well past its 7 days and would have been dropped had the sweep gone on.
TEST_F(Relay, AStoreFailureOnTheEnvelopesEndsTheSweepBeforeTheAudio) {
    store->fail("drop_envelopes_older_than", StoreError::unavailable("database is locked"));
    store->put_audio(a, b, 10, now() - 30 * 24h);

    auto swept = relay.sweep();

    ASSERT_FALSE(swept);
    EXPECT_EQ(swept.error().error, StoreError::unavailable("database is locked"));
    EXPECT_TRUE(swept.error().dropped.empty());
    EXPECT_EQ(store->audio().size(), 1U);
}

TEST_F(Relay, ATakeLeftAgainAfterTheSweepListedItIsNotDropped) {
    const auto old = store->put_audio(a, b, 10, now() - 8 * 24h);
    const auto resent = store->put_audio(b, a, 10, now() - 9 * 24h);
    // Both takes are listed as old, then this one is renewed before its turn. Dropping by id alone
    // would lose the new upload, so the age has to be tested again at the moment of the drop.
    store->resend_after_listing(resent);

    auto swept = relay.sweep();

    ASSERT_TRUE(swept);
    EXPECT_EQ(swept->takes, (std::vector<std::int64_t>{old}));
    ASSERT_EQ(store->audio().size(), 1U);
    EXPECT_EQ(store->audio()[0].id, resent);
}

TEST_F(Relay, UnpairingForgetsTheTakesBetweenTheTwoWithTheirFiles) {
    ASSERT_TRUE(store->pair(a, b));
    const auto there = store->put_audio(a, b, 1, now());
    const auto back = store->put_audio(b, a, 1, now());
    const auto elsewhere = store->put_audio(a, c, 1, now());
    for (auto id : {there, back, elsewhere}) {
        ASSERT_TRUE(blobs->write(id, std::vector<std::uint8_t>{1}));
    }

    // The devices are named in the opposite order to the pairing, and takes in both directions are
    // forgotten.
    ASSERT_TRUE(relay.unpair(b, a));

    EXPECT_EQ(blobs->deleted(), (std::vector<std::int64_t>{there, back}));
    EXPECT_EQ(blobs->files().size(), 1U);
    // A take from one of the two to a third device keeps its file.
    EXPECT_TRUE(blobs->files().contains(elsewhere));
    EXPECT_FALSE(*store->are_paired(a, b));
}

TEST_F(Relay, AtStartATakeWhoseFileIsMissingOrShortIsForgottenAndAFileWithoutItsRowGoes) {
    struct Case {
        const char* name;
        // The rows announce 1000 bytes, and a file of any smaller size counts as short. An empty
        // file is short too, not missing.
        std::optional<std::size_t> file;  // none: no file
        bool kept;
    };
    const Case cases[] = {
        {"file missing", std::nullopt, false},
        {"file short", 999, false},
        {"file empty", 0, false},
        {"file whole", 1000, true},
    };
    std::vector<std::int64_t> missing, short_ones, kept;
    for (const auto& t : cases) {
        const auto id = store->put_audio(a, b, 1000, now());
        if (t.file) {
            ASSERT_TRUE(blobs->write(id, std::vector<std::uint8_t>(*t.file, 7)));
        }
        (t.kept ? kept : t.file ? short_ones : missing).push_back(id);
    }
    // An id that belongs to no row, so its file can never be fetched and is removed.
    const std::int64_t stray = 500;
    ASSERT_TRUE(blobs->write(stray, std::vector<std::uint8_t>{1}));

    auto checked = relay.check_held_audio();

    ASSERT_TRUE(checked);
    EXPECT_EQ(*checked, (velmarin::app::HeldAudioCheck{
                            .forgotten = missing, .cut_short = short_ones, .removed = {stray}}));
    ASSERT_EQ(store->audio().size(), 1U);
    EXPECT_EQ(store->audio()[0].id, kept[0]);
    EXPECT_EQ(blobs->files().size(), 1U);
    EXPECT_TRUE(blobs->files().contains(kept[0]));
}

// Sends `bytes` as the take `key` from a to b, as the Relay service does once an upload is whole.
void send_take(RelayUseCase& relay, FakeRelayBlobs& blobs, const TakeKey& key,
               const std::string& bytes) {
    // Bytes are collected in an upload first and become the file of a take only in keep_take. A
    // failed assertion in this helper ends the helper but not the test that called it.
    auto upload = blobs.start_upload();
    ASSERT_TRUE(upload);
    ASSERT_TRUE(blobs.append_upload(
        *upload, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
    auto kept = relay.keep_take(a, b, key, bytes.size(), *upload);
    ASSERT_TRUE(kept && *kept);
}

// Relies on one read filling a buffer of the file's full size. A short read shortens the string,
// so the caller's comparison fails instead of seeing padding.
std::string read_all(velmarin::app::TakeFile& file) {
    std::string bytes(file.size(), '\0');
    auto got = file.read(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_TRUE(got);
    bytes.resize(got.value_or(0));
    return bytes;
}

TEST_F(Relay, AKeptTakeReplacesTheEarlierOneAndItsFile) {
    const TakeKey key{.report_id = "report", .take_id = "take", .digest = "digest"};
    send_take(relay, *blobs, key, "aaa");
    // The id has to be noted now, because the second upload replaces the row and with it the id.
    const auto first = store->audio().at(0).id;
    send_take(relay, *blobs, key, "bbbb");

    ASSERT_EQ(store->audio().size(), 1U);
    EXPECT_EQ(store->audio()[0].bytes, 4U);
    EXPECT_EQ(blobs->deleted(), (std::vector<std::int64_t>{first}));
    auto opened = relay.open_take(a, b, key);
    ASSERT_TRUE(opened && *opened);
    EXPECT_EQ(read_all(*(*opened)->file), "bbbb");
    // The sender is part of the lookup: the same key from another device finds an empty result,
    // not an error.
    EXPECT_FALSE(relay.open_take(c, b, key).value()) << "from another sender";
}

TEST_F(Relay, AFetchWhoseTakeIsSentAgainBetweenLookupAndOpeningServesTheNewOne) {
    const TakeKey key{.report_id = "report", .take_id = "take", .digest = "digest"};
    send_take(relay, *blobs, key, "aaa");
    // Between the fetch's lookup and its opening of the file, the take is sent again: a new row,
    // and the file the lookup named is gone.
    store->after_held_audio([&] { send_take(relay, *blobs, key, "bbbb"); });

    auto opened = relay.open_take(a, b, key);

    ASSERT_TRUE(opened);
    ASSERT_TRUE(*opened) << "the take is held, yet the fetch was told it had not arrived";
    // The first upload had 3 bytes and the second 4, so this shows that the row was looked up
    // again and matches the file that was opened.
    EXPECT_EQ((*opened)->row.bytes, 4U);
    EXPECT_EQ(read_all(*(*opened)->file), "bbbb");
}

// The rows must go before the files. Deleting files first would, on this failure, leave a take on
// record with nothing to serve.
TEST_F(Relay, AFailedUnpairDeletesNoFile) {
    const auto take = store->put_audio(a, b, 1, now());
    ASSERT_TRUE(blobs->write(take, std::vector<std::uint8_t>{1}));
    store->fail("unpair", StoreError::unavailable("database is locked"));

    auto unpaired = relay.unpair(a, b);

    ASSERT_FALSE(unpaired);
    EXPECT_EQ(unpaired.error(), StoreError::unavailable("database is locked"));
    EXPECT_TRUE(blobs->deleted().empty());
}

}  // namespace
