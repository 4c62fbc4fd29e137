#include "asr_whisper/processor_allowance.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

namespace velmarin::asr {
namespace {

namespace fs = std::filesystem;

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

std::string first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(separator, start);
        parts.emplace_back(text.substr(start, at - start));
        if (at == std::string_view::npos) {
            return parts;
        }
        start = at + 1;
    }
}

// mountinfo writes a space in a path as "\040", and so on.
std::string unescaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            int value = 0;
            const auto [end, error] =
                std::from_chars(text.data() + i + 1, text.data() + i + 4, value, 8);
            if (error == std::errc() && end == text.data() + i + 4) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// One cgroup file system mounted: where, which part of the hierarchy it shows, and its kind.
struct CgroupMount {
    fs::path point;
    std::string root;
    bool v2 = false;
    bool cpu = false;  // v1: the mount holds the cpu controller
};

std::vector<CgroupMount> cgroup_mounts(const fs::path& proc) {
    std::vector<CgroupMount> mounts;
    std::ifstream in(proc / "mountinfo");
    for (std::string line; std::getline(in, line);) {
        // "<id> <parent> <dev> <root> <point> <options> [optional...] - <type> <source> <super>"
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) {
            continue;
        }
        const auto before = split(line.substr(0, dash), ' ');
        const auto after = split(line.substr(dash + 3), ' ');
        if (before.size() < 5 || after.size() < 3) {
            continue;
        }
        CgroupMount mount{.point = unescaped(before[4]), .root = unescaped(before[3])};
        if (after[0] == "cgroup2") {
            mount.v2 = true;
        } else if (after[0] == "cgroup") {
            const auto options = split(after[2], ',');
            mount.cpu = std::ranges::find(options, "cpu") != options.end();
        } else {
            continue;
        }
        if (mount.v2 || mount.cpu) {
            mounts.push_back(std::move(mount));
        }
    }
    return mounts;
}

// The process's cgroup path in the v2 hierarchy and in the v1 hierarchy with the cpu controller.
struct CgroupPaths {
    std::optional<std::string> v2;
    std::optional<std::string> cpu;
};

CgroupPaths cgroup_paths(const fs::path& proc) {
    CgroupPaths paths;
    std::ifstream in(proc / "cgroup");
    for (std::string line; std::getline(in, line);) {
        // "<hierarchy>:<controllers>:<path>"; the path may hold colons of its own.
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (line.substr(0, first) == "0" && controllers.empty()) {
            paths.v2 = path;
        } else {
            const auto names = split(controllers, ',');
            if (std::ranges::find(names, "cpu") != names.end()) {
                paths.cpu = path;
            }
        }
    }
    return paths;
}

// The directory of the cgroup under the mount, when the mount shows it.
std::optional<fs::path> directory_of(const CgroupMount& mount, const std::string& path) {
    if (mount.root == "/") {
        return mount.point / fs::path(path).relative_path();
    }
    if (path == mount.root) {
        return mount.point;
    }
    if (path.starts_with(mount.root + "/")) {
        return mount.point / fs::path(path.substr(mount.root.size())).relative_path();
    }
    return std::nullopt;
}

void keep_tightest(std::optional<double>& tightest, std::optional<double> quota) {
    if (quota && (!tightest || *quota < *tightest)) {
        tightest = quota;
    }
}

// A cgroup's quota binds its children too: each directory up to the mount is read.
template <class Read>
void walk_up(const CgroupMount& mount, fs::path dir, std::optional<double>& tightest, Read read) {
    const auto top = mount.point.lexically_normal();
    dir = dir.lexically_normal();
    while (true) {
        keep_tightest(tightest, read(dir));
        if (dir == top || !dir.has_relative_path() || dir.parent_path() == dir) {
            return;
        }
        dir = dir.parent_path();
    }
}

}  // namespace

std::uint32_t ProcessorAllowance::usable() const {
    auto count = static_cast<std::uint32_t>(processors.size());
    if (quota && *quota > 0.0) {
        // A quota of 1.5 keeps two threads busy three quarters of the time: it rounds up.
        count = std::min(count, static_cast<std::uint32_t>(std::ceil(*quota - 1e-9)));
    }
    return std::max(count, 1U);
}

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
    const auto paths = cgroup_paths(proc);
    std::optional<double> tightest;
    for (const auto& mount : cgroup_mounts(proc)) {
        const auto& path = mount.v2 ? paths.v2 : paths.cpu;
        const auto dir = path ? directory_of(mount, *path) : std::nullopt;
        if (!dir) {
            continue;
        }
        if (mount.v2) {
            walk_up(mount, *dir, tightest,
                    [](const fs::path& d) { return quota_of_cpu_max(first_line(d / "cpu.max")); });
        } else {
            walk_up(mount, *dir, tightest, [](const fs::path& d) {
                return quota_of_cfs(first_line(d / "cpu.cfs_quota_us"),
                                    first_line(d / "cpu.cfs_period_us"));
            });
        }
    }
    return tightest;
}

std::optional<ProcessorAllowance> processor_allowance_now() {
    cpu_set_t set;
    CPU_ZERO(&set);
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
