/*
 * Finds the space of a path's volume by climbing to the nearest ancestor stat accepts, then asking
 * statvfs.
 */
#include "app/port/disk_space.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <utility>

namespace velmarin::app {

std::optional<VolumeSpace> FileSystemSpace::space(const std::filesystem::path& path) const {
    if (path.empty()) {
        return std::nullopt;
    }
    std::filesystem::path probe = path;
    struct stat seen {};
    // With only /data present, /data/new/x is tried, then /data/new, then /data.
    while (::stat(probe.c_str(), &seen) != 0) {
        // The root and "." lead back to themselves, so the loop would never end without this exit.
        if (probe == probe.root_path() || probe == ".") {
            return std::nullopt;
        }
        std::filesystem::path parent = probe.parent_path();
        // The nearest ancestor of a relative path that has none left is the working directory.
        probe = parent.empty() ? std::filesystem::path(".") : std::move(parent);
    }
    struct statvfs stats {};
    if (::statvfs(probe.c_str(), &stats) != 0) {
        return std::nullopt;
    }
    // Block counts are in f_frsize units; f_bsize stands in when that is 0.
    const std::uint64_t unit = stats.f_frsize != 0 ? stats.f_frsize : stats.f_bsize;
    return VolumeSpace{.available = static_cast<std::uint64_t>(stats.f_bavail) * unit,
                       .total = static_cast<std::uint64_t>(stats.f_blocks) * unit};
}

}  // namespace velmarin::app
