#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velmarin::asr {

// The first NVIDIA graphics card, as the NVIDIA management library names it.
struct GpuProbe {
    std::string name;
    std::uint64_t total_bytes = 0;

    friend bool operator==(const GpuProbe&, const GpuProbe&) = default;
};

// One look at the first NVIDIA card through libnvidia-ml.so.1. Every failure (no library, no
// driver, no card, a name that is not UTF-8) answers nothing.
std::optional<GpuProbe> probe_gpu();

// The same through the management library at that path or library name.
std::optional<GpuProbe> probe_gpu_with(const std::filesystem::path& library);

}  // namespace velmarin::asr
