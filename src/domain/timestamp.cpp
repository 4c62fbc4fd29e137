/*
 * Turns a count of seconds into fixed-width UTC text by clamping it, splitting it into a day and a
 * time of day, and printing both.
 */
#include "domain/timestamp.hpp"

#include <cstdio>

namespace velmarin::domain {

std::string format_timestamp(std::chrono::sys_seconds moment) {
    using namespace std::chrono;
    // The first second of the year 10000. One second less still prints as 9999-12-31T23:59:59Z.
    constexpr std::int64_t kYear10000 = 253'402'300'800;
    const auto whole = moment.time_since_epoch().count();
    const std::int64_t since_epoch = whole < 0 ? 0 : whole;
    if (since_epoch >= kYear10000) {
        return "unknown";
    }
    const sys_seconds at{seconds(since_epoch)};
    // The midnight at or before the moment: 90,061 seconds become day 1 and a remainder of 3,661,
    // printed as 1970-01-02T01:01:01Z.
    const auto day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss time{at - day};
    char text[32];
    const int written = std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<int>(time.seconds().count()));
    if (written <= 0 || static_cast<std::size_t>(written) >= sizeof text) {
        return "unknown";
    }
    return text;
}

}  // namespace velmarin::domain
