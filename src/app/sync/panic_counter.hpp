#pragma once

#include <cstdint>

namespace velmarin::app {

// The process-wide count of panics (exceptions that escaped a task or a call) and of locks
// found marked by a holder that threw. Never reset; feeds velmarin_panics_total.
void count_panic() noexcept;
std::uint64_t panic_count() noexcept;

}  // namespace velmarin::app
