#include "services/share_refusals.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmarin::services {
namespace {

using namespace std::chrono_literals;
using Clock = ShareRefusals::Clock;

constexpr std::string_view kSentence = "this workstation already has its share";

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
    const std::string subject = "device:doubling";
    const auto start = Clock::now();
    for (const auto& refusal : refusals) {
        const auto now = start + refusal.at;
        ShareRefusals::refused(subject, kRelayDeliverPath, std::string(kSentence), now);
        const auto standing = ShareRefusals::ask(subject, kRelayDeliverPath, now);
        ASSERT_TRUE(standing);
        EXPECT_EQ(standing->until - now, refusal.holds)
            << std::chrono::duration<double>(refusal.at).count();
        EXPECT_EQ(standing->sentence, kSentence);
    }
}

// Past its back-off one call goes on to the service; those that come while it is under way wait
// for another back-off, and once it is refused the next wait twice as long. One that never comes
// back (ended otherwise) holds the others no longer than a back-off.
TEST(ShareRefusals, PastItsBackOffOneCallGoesOnAndTheOthersWaitForItsAnswer) {
    const std::string subject = "device:trying";
    const auto start = Clock::now();
    ShareRefusals::refused(subject, kRelayDeliverPath, std::string(kSentence), start);
    const auto ended = start + ShareRefusals::kFirstBackOff;
    EXPECT_FALSE(ShareRefusals::ask(subject, kRelayDeliverPath, ended));
    const auto waiting = ShareRefusals::ask(subject, kRelayDeliverPath, ended + 10ms);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->until, ended + ShareRefusals::kFirstBackOff);

    ShareRefusals::refused(subject, kRelayDeliverPath, std::string(kSentence), ended + 50ms);
    EXPECT_EQ(ShareRefusals::ask(subject, kRelayDeliverPath, ended + 60ms)->until,
              ended + 50ms + 2 * ShareRefusals::kFirstBackOff);

    const auto again = ended + 50ms + 2 * ShareRefusals::kFirstBackOff;
    EXPECT_FALSE(ShareRefusals::ask(subject, kRelayDeliverPath, again));
    EXPECT_TRUE(ShareRefusals::ask(subject, kRelayDeliverPath, again + 1s));
    EXPECT_FALSE(ShareRefusals::ask(subject, kRelayDeliverPath, again + 2s))
        << "the call gone on never came back: another goes on";
}

// Only the workstation refused, and only for the method refused, waits; a call served forgets its
// back-off, and what it sent being fetched lifts it at once.
TEST(ShareRefusals, HoldsOnlyTheRefusedWorkstationsMethodUntilServedOrFetched) {
    const auto now = Clock::now();
    const std::string refused = "device:refused";
    ShareRefusals::refused(refused, kRelayDeliverPath, std::string(kSentence), now);
    EXPECT_TRUE(ShareRefusals::ask(refused, kRelayDeliverPath, now));
    EXPECT_FALSE(ShareRefusals::ask("device:other", kRelayDeliverPath, now));
    EXPECT_FALSE(ShareRefusals::ask(refused, "/velmarin.v1.Relay/PutAudio", now));

    ShareRefusals::served(refused, kRelayDeliverPath);
    EXPECT_FALSE(ShareRefusals::ask(refused, kRelayDeliverPath, now));
    // Served, it starts over at the first back-off.
    ShareRefusals::refused(refused, kRelayDeliverPath, std::string(kSentence), now + 1s);
    EXPECT_EQ(ShareRefusals::ask(refused, kRelayDeliverPath, now + 1s)->until, now + 2s);

    ShareRefusals::lift(refused);
    EXPECT_FALSE(ShareRefusals::ask(refused, kRelayDeliverPath, now + 1s));
    EXPECT_FALSE(ShareRefusals::ask(refused, kRelayDeliverPath, now + 1s));
}

}  // namespace
}  // namespace velmarin::services
