/*
 * Creates a directory path one component at a time from the top down, stopping at the first
 * failure; directories made before it stay.
 */
#include "infra/private_dirs.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace velmarin::infra {

std::error_code create_private_directories(const std::filesystem::path& path) {
    std::filesystem::path partial;
    for (const auto& part : path) {
        partial /= part;
        if (part.empty() || part == "/" || part == "." || part == "..") {
            continue;
        }
        if (::mkdir(partial.c_str(), 0700) == 0) {
            continue;
        }
        // Saved at once, because the stat below may overwrite errno.
        int error = errno;
        struct stat info {};
        if (error == EEXIST && ::stat(partial.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            continue;
        }
        // EEXIST here means something other than a directory is in the way.
        return {error == EEXIST ? ENOTDIR : error, std::generic_category()};
    }
    return {};
}

}  // namespace velmarin::infra
