/*
 * Asks NVIDIA's management library for the name and total memory of the card at index 0. The
 * library is opened at run time, so a machine without it simply gets no answer, as does any failed
 * step. Queries must run between init and shutdown, so probe_gpu_with brackets first_card with the
 * two.
 */
#include "asr_whisper/gpu_probe.hpp"
#include "domain/utf8.hpp"

#include <array>
#include <cstring>

#include "asr_whisper/shared_library.hpp"
#include "domain/identity.hpp"

namespace velmarin::asr {
namespace {

// The management library's own declarations, as far as the probe uses them.
using NvmlReturn = int;
constexpr NvmlReturn kNvmlSuccess = 0;
// Never defined: the probe only passes pointers to it back to the library.
struct NvmlDevice;

// nvmlMemory_v2_t: version 2 in the top byte, the record's size (40) below it.
struct NvmlMemoryV2 {
    unsigned int version;
    unsigned long long total;
    unsigned long long reserved;
    unsigned long long free;
    unsigned long long used;
};
static_assert(sizeof(NvmlMemoryV2) == 40);
// Works out as 2 * 16777216 + 40 = 33554472.
constexpr unsigned int kNvmlMemoryV2Version = (2U << 24U) | sizeof(NvmlMemoryV2);
constexpr unsigned int kNameBuffer = 96;

using NvmlInit = NvmlReturn (*)();
using NvmlShutdown = NvmlReturn (*)();
using NvmlHandleByIndex = NvmlReturn (*)(unsigned int index, NvmlDevice** device);
using NvmlName = NvmlReturn (*)(NvmlDevice* device, char* name, unsigned int length);
using NvmlMemoryInfo = NvmlReturn (*)(NvmlDevice* device, NvmlMemoryV2* memory);

std::optional<GpuProbe> first_card(const SharedLibrary& nvml) {
    auto handle_by_index = nvml.function<NvmlHandleByIndex>("nvmlDeviceGetHandleByIndex_v2");
    auto get_name = nvml.function<NvmlName>("nvmlDeviceGetName");
    auto memory_info = nvml.function<NvmlMemoryInfo>("nvmlDeviceGetMemoryInfo_v2");
    if (!handle_by_index || !get_name || !memory_info) {
        return std::nullopt;
    }
    NvmlDevice* device = nullptr;
    if ((*handle_by_index)(0, &device) != kNvmlSuccess) {
        return std::nullopt;
    }
    std::array<char, kNameBuffer> name{};
    if ((*get_name)(device, name.data(), kNameBuffer) != kNvmlSuccess) {
        return std::nullopt;
    }
    // strnlen stops at the buffer's end even if no terminator was written.
    const std::string text(name.data(), strnlen(name.data(), name.size()));
    if (!domain::is_valid_utf8(text)) {
        return std::nullopt;
    }
    NvmlMemoryV2 memory{};
    // Must be set before the call: the library reads it to learn which record layout it was
    // handed.
    memory.version = kNvmlMemoryV2Version;
    if ((*memory_info)(device, &memory) != kNvmlSuccess) {
        return std::nullopt;
    }
    return GpuProbe{text, memory.total};
}

}  // namespace

std::optional<GpuProbe> probe_gpu() {
    return probe_gpu_with("libnvidia-ml.so.1");
}

std::optional<GpuProbe> probe_gpu_with(const std::filesystem::path& library) {
    auto nvml = SharedLibrary::open(library);
    if (!nvml) {
        return std::nullopt;
    }
    auto init = nvml->function<NvmlInit>("nvmlInit_v2");
    auto shutdown = nvml->function<NvmlShutdown>("nvmlShutdown");
    // Shutdown is looked up before init runs, so a successful init can always be paired with it.
    if (!init || !shutdown || (*init)() != kNvmlSuccess) {
        return std::nullopt;
    }
    // The result owns its text, so it stays valid after shutdown and after the library closes.
    auto found = first_card(*nvml);
    (*shutdown)();
    return found;
}

}  // namespace velmarin::asr
