#include "infra/admin/sign_in_throttle.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmarin::infra::admin {
namespace {

using namespace std::chrono_literals;
using Clock = SignInThrottle::Clock;

// One attempt from `key` at `at` whose password turns out wrong; false when it was turned away.
bool wrong_attempt(SignInThrottle& throttle, const std::string& key, Clock::time_point at) {
    auto attempt = throttle.admit(key, at);
    if (attempt) {
        throttle.settle(*attempt, true);
    }
    return attempt.has_value();
}

TEST(SignInThrottle, TenWrongWithinTenMinutesTurnTheAddressAwayForAMinute) {
    SignInThrottle throttle;
    const auto start = Clock::time_point{} + 24h;
    // Nine wrong over nine minutes and a tenth at nine and a half: turned away from then on.
    for (int i = 0; i < 9; ++i) {
        EXPECT_TRUE(wrong_attempt(throttle, "a", start + i * 1min)) << i;
    }
    EXPECT_TRUE(wrong_attempt(throttle, "a", start + 570s));
    EXPECT_FALSE(throttle.admit("a", start + 570s));
    EXPECT_FALSE(throttle.admit("a", start + 629s));
    EXPECT_TRUE(throttle.admit("b", start + 570s)) << "other addresses are not held up";
    // After the minute one more try; wrong again, with ten still inside the window, another
    // minute away.
    EXPECT_TRUE(wrong_attempt(throttle, "a", start + 631s));
    EXPECT_TRUE(throttle.turned_away("a", start + 631s));
    EXPECT_FALSE(throttle.turned_away("a", start + 691s));
}

TEST(SignInThrottle, AttemptsSentAtOnceCountFromTheirAdmissionNotTheirVerdict) {
    SignInThrottle throttle;
    const auto now = Clock::time_point{} + 24h;
    // Sixteen let in or not before any of their checks has ended.
    std::vector<SignInThrottle::Attempt> admitted;
    for (int i = 0; i < 16; ++i) {
        if (auto attempt = throttle.admit("guesser", now)) {
            admitted.push_back(*attempt);
        }
    }
    EXPECT_EQ(admitted.size(), SignInThrottle::kWrongAllowed);
    for (const auto& attempt : admitted) {
        throttle.settle(attempt, true);
    }
    EXPECT_TRUE(throttle.turned_away("guesser", now + 59s));
}

TEST(SignInThrottle, TheRightPasswordOrNoVerdictTakesBackItsOwnAttemptAndNoOther) {
    SignInThrottle throttle;
    const auto start = Clock::time_point{} + 24h;
    // Nine wrong from a shared address, then the administrator signs in there many times.
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(wrong_attempt(throttle, "shared", start));
    }
    for (int i = 0; i < 20; ++i) {
        auto right = throttle.admit("shared", start + 1s);
        ASSERT_TRUE(right) << i;
        throttle.settle(*right, false);
    }
    EXPECT_FALSE(throttle.turned_away("shared", start + 1s));
    // The guesser's tenth still turns the address away: the sign-ins erased nothing.
    EXPECT_TRUE(wrong_attempt(throttle, "shared", start + 2s));
    EXPECT_TRUE(throttle.turned_away("shared", start + 2s));

    // Spread beyond the window, wrong passwords never add up.
    for (int i = 0; i < 30; ++i) {
        EXPECT_TRUE(wrong_attempt(throttle, "slow", start + i * 67s)) << i;
    }
}

TEST(SignInThrottle, AFloodOfAddressesDoesNotPushOutOneThatIsTurnedAway) {
    SignInThrottle throttle;
    const auto start = Clock::time_point{} + 24h;
    for (int i = 0; i < 10; ++i) {
        wrong_attempt(throttle, "guesser", start + 20min + i * 1s);
    }
    // Many addresses with one old wrong password each: they age out as room is needed.
    for (std::size_t i = 0; i < 3 * SignInThrottle::kAddresses; ++i) {
        wrong_attempt(throttle, "one-off " + std::to_string(i), start + 20min + 10s);
    }
    EXPECT_TRUE(throttle.turned_away("guesser", start + 20min + 30s));
}

PeerAddress v4(const char* text) {
    PeerAddress peer;
    auto& in = reinterpret_cast<sockaddr_in&>(peer.storage);
    in.sin_family = AF_INET;
    in.sin_port = htons(4711);
    ::inet_pton(AF_INET, text, &in.sin_addr);
    peer.length = sizeof in;
    return peer;
}

PeerAddress v6(const char* text) {
    PeerAddress peer;
    auto& in6 = reinterpret_cast<sockaddr_in6&>(peer.storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(4711);
    ::inet_pton(AF_INET6, text, &in6.sin6_addr);
    peer.length = sizeof in6;
    return peer;
}

TEST(SignInKey, IPv4SendersByAddressIPv6SendersByTheir64) {
    struct Case {
        std::optional<PeerAddress> peer;
        std::string key;
    };
    const Case cases[] = {
        {.peer = v4("192.0.2.7"), .key = "192.0.2.7"},
        {.peer = v6("::ffff:192.0.2.7"), .key = "192.0.2.7"},
        {.peer = v6("2001:db8:1:2:aaaa:bbbb:cccc:dddd"), .key = "2001:db8:1:2::/64"},
        {.peer = v6("2001:db8:1:2::1"), .key = "2001:db8:1:2::/64"},
        {.peer = v6("2001:db8:1:3::1"), .key = "2001:db8:1:3::/64"},
        {.peer = v6("::1"), .key = "::/64"},
        {.peer = std::nullopt, .key = "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(sign_in_key(c.peer), c.key);
    }
}

}  // namespace
}  // namespace velmarin::infra::admin
