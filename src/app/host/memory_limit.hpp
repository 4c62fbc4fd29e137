#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace velmarin::app {

// A v2 `memory.max` ("1073741824", "max"): the limit in bytes, nothing for "max".
std::optional<std::uint64_t> limit_of_memory_max(std::string_view text);

// A v1 `memory.limit_in_bytes`: the limit in bytes, nothing for the figure v1 shows when no limit
// is set (the most pages its counter holds, 9223372036854771712 with pages of 4 KiB).
std::optional<std::uint64_t> limit_of_memory_v1(std::string_view text);

// The memory limit of the process whose /proc directory this is (/proc/self, /proc/<pid>): the
// tightest of its control group's and every parent's, under v2 (`memory.max`) and v1
// (`memory.limit_in_bytes`); nothing when none is set or none can be read. A process past it
// meets the kernel's out-of-memory killer, however much the machine has free.
std::optional<std::uint64_t> memory_limit_of(const std::filesystem::path& proc);

}  // namespace velmarin::app
