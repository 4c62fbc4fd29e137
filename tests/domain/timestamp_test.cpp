/*
 * Pins the UTC timestamp text at its edges: times before 1970 are clamped, and years past 9999
 * have no form.
 */
#include "domain/timestamp.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;
using velmarin::domain::format_timestamp;

sys_seconds at(std::int64_t unix_seconds) {
    return sys_seconds(seconds(unix_seconds));
}

TEST(Timestamp, WholeSecondsInUtc) {
    const sys_days day = year{2026} / March / 2;
    const auto moment =
        system_clock::time_point(day) + hours(14) + minutes(5) + seconds(9) + milliseconds(700);
    // The 700 ms are floored away before formatting.
    EXPECT_EQ(format_timestamp(floor<seconds>(moment)), "2026-03-02T14:05:09Z");
    EXPECT_EQ(format_timestamp(at(0)), "1970-01-01T00:00:00Z");
    EXPECT_EQ(format_timestamp(at(-5)), "1970-01-01T00:00:00Z") << "before 1970 counts as 1970";
    EXPECT_EQ(format_timestamp(at(253'402'300'799)), "9999-12-31T23:59:59Z");
    // One second later is the year 10000, which no longer fits four digits.
    EXPECT_EQ(format_timestamp(at(253'402'300'800)), "unknown");
}

}  // namespace
