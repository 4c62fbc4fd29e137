#pragma once

#include <chrono>
#include <string>

namespace velmarin::domain {

// Takes whole seconds: a nanosecond clock's time point cannot reach the years this must answer
// for.
// A moment as RFC 3339 in UTC with whole seconds: "2026-03-02T14:05:09Z". A moment before 1970
// counts as 1970-01-01T00:00:00Z; one in the year 10000 or later, which the form cannot hold,
// reads "unknown".
std::string format_timestamp(std::chrono::sys_seconds moment);

}  // namespace velmarin::domain
