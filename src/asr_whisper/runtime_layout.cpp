/*
 * Locates native builds by probing a fixed set of directories for a marker file, and forms library
 * file names and the default root directory.
 */
#include "asr_whisper/runtime_layout.hpp"

#include <array>
#include <system_error>

namespace velmarin::asr {
namespace {

// The order matters: candidates are listed in it, so moving a name changes which build comes
// first.
constexpr std::array<std::string_view, 4> kBackends = {"cuda", "metal", "vulkan", "cpu"};

bool holds_marker(const std::filesystem::path& dir, std::string_view marker) {
    std::error_code error;
    // With an error_code this returns false instead of throwing when the path is missing or cannot
    // be examined.
    return std::filesystem::is_regular_file(dir / marker, error);
}

}  // namespace

std::string library_file_name(std::string_view name) {
    return "lib" + std::string(name) + ".so";
}

std::vector<std::filesystem::path> native_runtime_dirs(const std::filesystem::path& root,
                                                       std::string_view build,
                                                       std::string_view marker) {
    if (holds_marker(root, marker)) {
        return {root};
    }
    std::vector<std::filesystem::path> found;
    for (const auto backend : kBackends) {
        // Both places are probed before the next backend, so root/linux/cuda comes ahead of
        // root/metal.
        for (const auto& base : {root, root / "linux"}) {
            auto dir = base / backend / build;
            if (holds_marker(dir, marker)) {
                found.push_back(std::move(dir));
            }
        }
    }
    return found;
}

std::filesystem::path default_native_dir() {
    std::error_code error;
    auto cwd = std::filesystem::current_path(error);
    if (error) {
        return "native";
    }
    return cwd / "native";
}

}  // namespace velmarin::asr
