#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmarin::asr {

// "lib" + name + ".so".
std::string library_file_name(std::string_view name);

// The build directories under a native directory, in the order they are to be tried: the root
// alone when it holds the marker itself (a flat build), otherwise
// <root>/<backend>/<build> and <root>/linux/<backend>/<build> for the backends cuda, metal,
// vulkan and cpu, each listed only when its marker is a regular file. Never fails: an unreadable
// directory simply yields no candidate.
std::vector<std::filesystem::path> native_runtime_dirs(const std::filesystem::path& root,
                                                       std::string_view build,
                                                       std::string_view marker);

// The native directory when none is configured: "native" under the working directory, or the
// relative "native" when the working directory cannot be read.
std::filesystem::path default_native_dir();

}  // namespace velmarin::asr
