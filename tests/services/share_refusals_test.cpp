#include "services/share_refusals.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmarin::services {
namespace {

using namespace std::chrono_literals;
using Clock = ShareRefusals::Clock;

constexpr std::string_view kSentence = "this workstation already has its share";
constexpr std::string_view kPutAudioPath = "/velmarin.v1.Relay/PutAudio";

// How long each refusal at `at` (offsets from the start) holds the workstation's next calls:
// doubling while it asks again as soon as its back-off ends, not for calls refused within the
// same back-off, up to the longest, and starting over for a client that came back long after.
TEST(ShareRefusals, TheBackOffDoublesWhileRefusedAgainAtItsEndAndStartsOverLater) {
    struct Refusal {
        Clock::duration at;
        Clock::duration holds;
    };
    const std::vector<Refusal> refusals = {
        {.at = 0s, .holds = 1s},
        {.at = 500ms, .holds = 1s},   // under way together: the same back-off
        {.at = 1500ms, .holds = 2s},  // at its end
        {.at = 3500ms, .holds = 4s},
        {.at = 7500ms, .holds = 4s},  // the longest
        {.at = 11500ms, .holds = 4s},
        {.at = 30s, .holds = 1s},  // long after its end
    };
    const ShareRefusals::About about{
        .subject = "device:doubling", .method = kRelayDeliverPath, .recipient = "partner"};
    const auto start = Clock::now();
    for (const auto& refusal : refusals) {
        const auto now = start + refusal.at;
        ShareRefusals::refused(about, std::string(kSentence), now);
        const auto standing = ShareRefusals::ask(about, now).standing;
        ASSERT_TRUE(standing);
        EXPECT_EQ(standing->until - now, refusal.holds)
            << std::chrono::duration<double>(refusal.at).count();
        EXPECT_EQ(standing->sentence, kSentence);
    }
}

// A refusal holds only the calls about all it was about: the workstation refused, the method
// refused, the recipient whose queue refused it. Another recipient of the same sender (a thief
// on an old token of the workstation filling one partner's queue must not stop the owner's
// deliveries to the others), another sender to the same recipient, another method: each goes on.
TEST(ShareRefusals, HoldsOnlyTheCallsAboutTheSenderMethodAndRecipientRefused) {
    const auto now = Clock::now();
    const ShareRefusals::About refused{
        .subject = "device:30", .method = kRelayDeliverPath, .recipient = "31"};
    ShareRefusals::lift("device:30", "31");
    ShareRefusals::refused(refused, std::string(kSentence), now);
    struct Case {
        const char* name;
        ShareRefusals::About about;
        bool held;
    };
    const std::vector<Case> cases = {
        {.name = "the one refused", .about = refused, .held = true},
        {.name = "to another partner",
         .about = {.subject = "device:30", .method = kRelayDeliverPath, .recipient = "32"},
         .held = false},
        {.name = "by another sender to the same partner",
         .about = {.subject = "device:33", .method = kRelayDeliverPath, .recipient = "31"},
         .held = false},
        {.name = "another method for the same partner",
         .about = {.subject = "device:30", .method = kPutAudioPath, .recipient = "31"},
         .held = false},
        {.name = "a recipient that only begins the same",
         .about = {.subject = "device:30", .method = kRelayDeliverPath, .recipient = "3"},
         .held = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto asked = ShareRefusals::ask(c.about, now + 10ms);
        EXPECT_EQ(asked.standing.has_value(), c.held);
        EXPECT_FALSE(asked.going_on) << "nothing refused it: no try to hold others";
    }
}

// Past its back-off one call goes on to the service; while it is under way the others wait for
// its verdict, a back-off at most. What follows it, by how it ended, decides the next call.
TEST(ShareRefusals, ACallPastItsBackOffHoldsTheOthersOnlyUntilItEnds) {
    const auto start = Clock::now();
    const auto ended = start + ShareRefusals::kFirstBackOff;
    enum class End { Refused, Served, Lifted, WithoutVerdict, Never };
    struct Case {
        const char* name;
        End end;
        // The next call, a little after the one gone on ended: held until when (none: goes on).
        std::optional<Clock::time_point> next_held_until;
    };
    const std::vector<Case> cases = {
        // Refused again at its back-off's end: the back-off doubles.
        {.name = "refused again",
         .end = End::Refused,
         .next_held_until = ended + 50ms + 2 * ShareRefusals::kFirstBackOff},
        {.name = "served", .end = End::Served, .next_held_until = std::nullopt},
        {.name = "its partner fetched", .end = End::Lifted, .next_held_until = std::nullopt},
        // Refused at another bound, or reset by its client: nothing was refused for the share.
        {.name = "ended without a verdict",
         .end = End::WithoutVerdict,
         .next_held_until = std::nullopt},
        // Still under way: the others wait for it, a back-off at most.
        {.name = "still under way",
         .end = End::Never,
         .next_held_until = ended + ShareRefusals::kFirstBackOff},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string subject = std::string("device:trying-") + c.name;
        const ShareRefusals::About about{
            .subject = subject, .method = kRelayDeliverPath, .recipient = "partner"};
        ShareRefusals::refused(about, std::string(kSentence), start);
        ASSERT_TRUE(ShareRefusals::ask(about, ended - 1ms).standing);
        auto going_on = ShareRefusals::ask(about, ended);
        ASSERT_FALSE(going_on.standing);
        ASSERT_TRUE(going_on.going_on);
        const auto beside = ShareRefusals::ask(about, ended + 10ms);
        ASSERT_TRUE(beside.standing) << "a call beside it waits for its verdict";
        EXPECT_EQ(beside.standing->until, ended + ShareRefusals::kFirstBackOff);

        switch (c.end) {
            case End::Refused:
                ShareRefusals::refused(about, std::string(kSentence), ended + 50ms);
                break;
            case End::Served:
                ShareRefusals::served(about);
                break;
            case End::Lifted:
                ShareRefusals::lift(subject, "partner");
                break;
            case End::WithoutVerdict:
            case End::Never:
                break;
        }
        // The stream carrying it ends after the verdict, whatever it was.
        if (c.end != End::Never) {
            going_on.going_on = {};
        }
        const auto next = ShareRefusals::ask(about, ended + 60ms);
        ASSERT_EQ(next.standing.has_value(), c.next_held_until.has_value());
        if (next.standing) {
            EXPECT_EQ(next.standing->until, *c.next_held_until);
        }
        ShareRefusals::lift(subject, "partner");
    }
}

// A try that ends late, after the back-off it held has passed and another call went on, does not
// let a third past the one now under way.
TEST(ShareRefusals, AnEarlierTryEndingLateLeavesTheOneUnderWayHoldingTheOthers) {
    const auto start = Clock::now();
    const ShareRefusals::About about{
        .subject = "device:late-end", .method = kRelayDeliverPath, .recipient = "partner"};
    ShareRefusals::refused(about, std::string(kSentence), start);
    const auto ended = start + ShareRefusals::kFirstBackOff;
    auto first = ShareRefusals::ask(about, ended);
    ASSERT_TRUE(first.going_on);
    // The first is still under way a back-off on: another goes on.
    auto second = ShareRefusals::ask(about, ended + ShareRefusals::kFirstBackOff);
    ASSERT_TRUE(second.going_on);
    first.going_on = {};
    EXPECT_TRUE(ShareRefusals::ask(about, ended + ShareRefusals::kFirstBackOff + 10ms).standing);
    second.going_on = {};
    EXPECT_FALSE(ShareRefusals::ask(about, ended + ShareRefusals::kFirstBackOff + 20ms).standing);
    ShareRefusals::lift(about.subject, about.recipient);
}

// A served call forgets its back-off, which starts over at the first; what the sender sent to
// one partner being fetched lifts only that partner's.
TEST(ShareRefusals, AServedCallForgetsItsBackOffAndAFetchLiftsOnlyItsPartners) {
    const auto now = Clock::now();
    const ShareRefusals::About to_31{
        .subject = "device:fetched", .method = kRelayDeliverPath, .recipient = "31"};
    const ShareRefusals::About to_32{
        .subject = "device:fetched", .method = kRelayDeliverPath, .recipient = "32"};
    ShareRefusals::refused(to_31, std::string(kSentence), now);
    ShareRefusals::refused(to_31, std::string(kSentence), now + 1s);
    EXPECT_EQ(ShareRefusals::ask(to_31, now + 1s).standing->until, now + 3s);
    ShareRefusals::served(to_31);
    EXPECT_FALSE(ShareRefusals::ask(to_31, now + 1s).standing);
    ShareRefusals::refused(to_31, std::string(kSentence), now + 1s);
    EXPECT_EQ(ShareRefusals::ask(to_31, now + 1s).standing->until, now + 2s);

    ShareRefusals::refused(to_32, std::string(kSentence), now + 1s);
    ShareRefusals::lift("device:fetched", "31");
    EXPECT_FALSE(ShareRefusals::ask(to_31, now + 1s).standing);
    EXPECT_TRUE(ShareRefusals::ask(to_32, now + 1s).standing);
    ShareRefusals::lift("device:fetched", "32");
}

}  // namespace
}  // namespace velmarin::services
