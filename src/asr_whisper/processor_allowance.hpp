#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmarin::asr {

// The processors this process may use: those of its affinity mask (taskset, a container's
// cpuset), and no more at once than its cgroup's CPU quota (a container's --cpus) lets it keep
// busy. A quota does not show in the mask: a container limited to 2 processors' worth still sees
// all of them there.
struct ProcessorAllowance {
    std::vector<std::uint32_t> processors;  // of the mask, by number, ascending
    std::optional<double> quota;            // in processors (time a period over the period)

    // The mask's processors, no more than the quota rounded up, at least one.
    std::uint32_t usable() const;
};

// This process's mask and quota; nothing when the mask cannot be read.
std::optional<ProcessorAllowance> processor_allowance_now();

// The CPU quota of the process whose /proc directory this is (/proc/self, /proc/<pid>): the
// tightest of its cgroup's and every parent's, under cgroup v2 (`cpu.max`) and v1
// (`cpu.cfs_quota_us` over `cpu.cfs_period_us`); nothing when none is set or none can be read.
std::optional<double> cpu_quota_of(const std::filesystem::path& proc);

// A v2 `cpu.max` ("200000 100000", "max 100000"): the quota in processors, nothing for "max".
std::optional<double> quota_of_cpu_max(std::string_view text);

// A v1 quota and period in microseconds ("-1" is none): the quota in processors.
std::optional<double> quota_of_cfs(std::string_view quota, std::string_view period);

// The processors as the kernel writes a list of them: "0-3,6".
std::string processor_list(const std::vector<std::uint32_t>& processors);

}  // namespace velmarin::asr
