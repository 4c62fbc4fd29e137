#include "infra/admin/sign_in_throttle.hpp"

#include <string>

#include <gtest/gtest.h>

namespace velmarin::infra::admin {
namespace {

using namespace std::chrono_literals;
using Clock = SignInThrottle::Clock;

TEST(SignInThrottle, TenWrongWithinTenMinutesTurnTheAddressAwayForAMinute) {
    SignInThrottle throttle;
    const auto start = Clock::time_point{} + 24h;
    // Nine wrong over nine minutes and a tenth at nine and a half: turned away from then on.
    for (int i = 0; i < 9; ++i) {
        throttle.wrong("a", start + i * 1min);
        EXPECT_FALSE(throttle.turned_away("a", start + i * 1min)) << i;
    }
    throttle.wrong("a", start + 570s);
    EXPECT_TRUE(throttle.turned_away("a", start + 570s));
    EXPECT_TRUE(throttle.turned_away("a", start + 629s));
    EXPECT_FALSE(throttle.turned_away("b", start + 570s)) << "other addresses are not held up";
    // After the minute one more try; wrong again, with ten still inside the window, another
    // minute away.
    EXPECT_FALSE(throttle.turned_away("a", start + 630s));
    throttle.wrong("a", start + 631s);
    EXPECT_TRUE(throttle.turned_away("a", start + 631s));
    EXPECT_FALSE(throttle.turned_away("a", start + 691s));
}

TEST(SignInThrottle, WrongPasswordsSpreadBeyondTheWindowOrFollowedByTheRightOneDoNotCount) {
    SignInThrottle throttle;
    const auto start = Clock::time_point{} + 24h;
    for (int i = 0; i < 30; ++i) {
        throttle.wrong("slow", start + i * 67s);
        EXPECT_FALSE(throttle.turned_away("slow", start + i * 67s)) << i;
    }
    for (int i = 0; i < 9; ++i) {
        throttle.wrong("typist", start);
    }
    throttle.right("typist");
    throttle.wrong("typist", start);
    EXPECT_FALSE(throttle.turned_away("typist", start));
}

TEST(SignInThrottle, AFloodOfAddressesDoesNotPushOutOneThatIsTurnedAway) {
    SignInThrottle throttle;
    const auto start = Clock::time_point{} + 24h;
    for (int i = 0; i < 10; ++i) {
        throttle.wrong("guesser", start + 20min + i * 1s);
    }
    // Many addresses with one old wrong password each: they age out as room is needed.
    for (std::size_t i = 0; i < 3 * SignInThrottle::kAddresses; ++i) {
        throttle.wrong("one-off " + std::to_string(i), start + 20min + 10s);
    }
    EXPECT_TRUE(throttle.turned_away("guesser", start + 20min + 30s));
}

}  // namespace
}  // namespace velmarin::infra::admin
