#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace velmarin::app {

// Byte counts a client can make large: sums that stop at the largest count rather than wrap.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// Bytes as a FairShare count, in KiB: rounded up so that any holding counts, and capped at
// 16 GiB, far past every bound weighed so, so that the tally's sums stay within its counts.
constexpr int kib_of(std::uint64_t bytes) {
    return static_cast<int>(std::min<std::uint64_t>(bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0),
                                                    std::uint64_t{1} << 24));
}

}  // namespace velmarin::app
