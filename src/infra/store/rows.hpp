#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

// How the store writes and reads moments: whole Unix seconds, nothing before the epoch.
namespace velmarin::infra::rows {

inline std::int64_t seconds(std::chrono::system_clock::time_point at) {
    return std::max<std::int64_t>(
        std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count(), 0);
}

inline std::chrono::sys_seconds moment(std::int64_t stored) {
    return std::chrono::sys_seconds(std::chrono::seconds(std::max<std::int64_t>(stored, 0)));
}

}  // namespace velmarin::infra::rows
