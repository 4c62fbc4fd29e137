/*
 * Keeps one atomic tally; relaxed ordering is enough because no other data is published through
 * the number.
 */
#include "app/sync/panic_counter.hpp"

#include <atomic>

namespace velmarin::app {

namespace {
std::atomic<std::uint64_t> panics{0};
}

void count_panic() noexcept {
    panics.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t panic_count() noexcept {
    return panics.load(std::memory_order_relaxed);
}

}  // namespace velmarin::app
