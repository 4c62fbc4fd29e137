#include "app/host/cgroups.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>

namespace velmarin::app {
namespace {

namespace fs = std::filesystem;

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

// Whether a comma-separated list ("rw,cpu,cpuacct") holds `name`.
bool holds(std::string_view list, std::string_view name) {
    const auto names = split(list, ',');
    return std::ranges::find(names, name) != names.end();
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
};

// The unified hierarchy's mounts and those of v1's hierarchy holding `controller`.
std::vector<CgroupMount> cgroup_mounts(const fs::path& proc, std::string_view controller) {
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
        } else if (after[0] != "cgroup" || !holds(after[2], controller)) {
            continue;
        }
        mounts.push_back(std::move(mount));
    }
    return mounts;
}

// The process's cgroup path in the unified hierarchy and in v1's hierarchy holding `controller`.
struct CgroupPaths {
    std::optional<std::string> v2;
    std::optional<std::string> v1;
};

CgroupPaths cgroup_paths(const fs::path& proc, std::string_view controller) {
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
        } else if (holds(controllers, controller)) {
            paths.v1 = path;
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

}  // namespace

std::vector<CgroupDirectory> cgroups_of(const fs::path& proc, std::string_view controller) {
    const auto paths = cgroup_paths(proc, controller);
    std::vector<CgroupDirectory> found;
    for (const auto& mount : cgroup_mounts(proc, controller)) {
        const auto& path = mount.v2 ? paths.v2 : paths.v1;
        auto dir = path ? directory_of(mount, *path) : std::nullopt;
        if (!dir) {
            continue;
        }
        // Each directory up to the mount's top: a group's limit binds its children too.
        const auto top = mount.point.lexically_normal();
        for (auto at = dir->lexically_normal();; at = at.parent_path()) {
            found.push_back({.dir = at, .v2 = mount.v2});
            if (at == top || !at.has_relative_path() || at.parent_path() == at) {
                break;
            }
        }
    }
    return found;
}

std::string first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace velmarin::app
