/*
 * Checks when an authority's renewal falls due: from ninety days before its expiry onwards, and
 * not at all while the expiry is unknown.
 */
#include "app/port/deployment.hpp"

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

namespace {

using velmarin::app::authority_renewal_due;
using namespace std::chrono;

TEST(AuthorityRenewalDue, FalseWhenTheExpiryIsUnknown) {
    EXPECT_FALSE(authority_renewal_due(std::nullopt, system_clock::now()));
}

TEST(AuthorityRenewalDue, TrueOnceTheExpiryComesWithinNinetyDays) {
    // A fixed instant, with every "now" derived from it, keeps the boundary exact whenever the
    // test runs.
    const sys_seconds expires{seconds(2'000'000'000)};
    const auto day = hours(24);
    EXPECT_FALSE(authority_renewal_due(expires, expires - 91 * day));
    EXPECT_TRUE(authority_renewal_due(expires, expires - 90 * day)) << "exactly 90 days counts";
    EXPECT_TRUE(authority_renewal_due(expires, expires - 90 * day + seconds(1)));
    EXPECT_TRUE(authority_renewal_due(expires, expires - 89 * day));
    // Still due after the expiry has passed.
    EXPECT_TRUE(authority_renewal_due(expires, expires + day));
}

}  // namespace
