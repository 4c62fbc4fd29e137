/*
 * Works out how many processors the process can keep busy, from its affinity mask and its cgroups'
 * CPU quotas. processor_allowance_now collects the mask's processors and the smallest quota found,
 * and usable combines the two into one count. A missing or unreadable quota leaves the mask as the
 * only limit, while an unreadable mask gives no answer at all.
 */
#include "asr_whisper/processor_allowance.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

#include "app/host/cgroups.hpp"

namespace velmarin::asr {
namespace {

namespace fs = std::filesystem;

// The whole text must be one integer once trailing spaces and newlines are gone, so empty text and
// "max" give nothing, while "-1" gives -1 and is left for the callers to reject.
std::optional<double> as_number(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return static_cast<double>(value);
}

}  // namespace

std::uint32_t ProcessorAllowance::usable() const {
    auto count = static_cast<std::uint32_t>(processors.size());
    // Taking off 1e-9 keeps a rounding error from adding a processor: 2.0000000001 gives 2, not 3.
    // With 8 processors, a quota of 1.5 gives 2.
    if (quota && *quota > 0.0) {
        // A quota of 1.5 keeps two threads busy three quarters of the time: it rounds up.
        count = std::min(count, static_cast<std::uint32_t>(std::ceil(*quota - 1e-9)));
    }
    return std::max(count, 1U);
}

// "150000 100000" gives 1.5. Text without a space gives nothing, and a period of 0 is refused
// before the division.
std::optional<double> quota_of_cpu_max(std::string_view text) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos || text.substr(0, space) == "max") {
        return std::nullopt;
    }
    const auto quota = as_number(text.substr(0, space));
    const auto period = as_number(text.substr(space + 1));
    if (!quota || !period || *quota <= 0 || *period <= 0) {
        return std::nullopt;
    }
    return *quota / *period;
}

std::optional<double> quota_of_cfs(std::string_view quota, std::string_view period) {
    const auto q = as_number(quota);
    const auto p = as_number(period);
    if (!q || !p || *q <= 0 || *p <= 0) {
        return std::nullopt;  // -1: no quota
    }
    return *q / *p;
}

std::optional<double> cpu_quota_of(const fs::path& proc) {
    std::optional<double> tightest;
    for (const auto& group : app::cgroups_of(proc, "cpu")) {
        const auto& dir = group.dir;
        const auto quota = group.v2 ? quota_of_cpu_max(app::first_line(dir / "cpu.max"))
                                    : quota_of_cfs(app::first_line(dir / "cpu.cfs_quota_us"),
                                                   app::first_line(dir / "cpu.cfs_period_us"));
        // Groups without a quota are passed over: 4.0, none and 1.5 give 1.5.
        if (quota && (!tightest || *quota < *tightest)) {
            tightest = quota;
        }
    }
    return tightest;
}

std::optional<ProcessorAllowance> processor_allowance_now() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Process id 0 means the calling thread. The call also fails when the kernel's mask does not
    // fit the set.
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return std::nullopt;
    }
    ProcessorAllowance allowance;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            allowance.processors.push_back(static_cast<std::uint32_t>(cpu));
        }
    }
    if (allowance.processors.empty()) {
        return std::nullopt;
    }
    allowance.quota = cpu_quota_of("/proc/self");
    return allowance;
}

// Joins neighbours into ranges, which needs ascending input: 0, 1, 2, 3, 6 runs from 0 to 3,
// writes "0-3", then goes on at 6 and writes ",6". An empty list gives an empty string.
std::string processor_list(const std::vector<std::uint32_t>& processors) {
    std::ostringstream out;
    for (std::size_t i = 0; i < processors.size();) {
        std::size_t last = i;
        while (last + 1 < processors.size() && processors[last + 1] == processors[last] + 1) {
            ++last;
        }
        out << (i == 0 ? "" : ",") << processors[i];
        if (last > i) {
            out << "-" << processors[last];
        }
        i = last + 1;
    }
    return out.str();
}

}  // namespace velmarin::asr
