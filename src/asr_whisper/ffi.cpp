/*
 * Turns a build directory into a ready runtime: it opens ggml and whisper, registers the backends,
 * describes the devices and the CPU module, and resolves the whisper functions by name. Order
 * matters: the spin setting goes in before a library is opened, and the backends are loaded before
 * they are counted or listed. Missing device functions only leave details out, while a missing
 * library, loading function or whisper symbol ends the load with an error. The runtime object
 * takes over both libraries, so an error after that point closes them with it.
 */
#include "asr_whisper/ffi.hpp"
#include "domain/utf8.hpp"

#include <dlfcn.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "asr_whisper/runtime_text.hpp"

namespace velmarin::asr {
namespace {

// ggml's device properties record is smaller than this; the rest stays zero.
constexpr std::size_t kPropsBuffer = 128;
// bus_id copies fields out of a raw byte buffer at these offsets; the assertion stops the build if
// an edit to the mirrored struct moves one of them.
constexpr std::size_t kPropsTotalOffset = offsetof(abi::DeviceProps, memory_total);
constexpr std::size_t kPropsTypeOffset = offsetof(abi::DeviceProps, type);
constexpr std::size_t kPropsDeviceIdOffset = offsetof(abi::DeviceProps, device_id);
static_assert(kPropsTotalOffset == 24 && kPropsTypeOffset == 32 && kPropsDeviceIdOffset == 40);

// Given to the runtime as its log callback, so its messages are dropped.
void ignore_log(abi::LogLevel, const char*, void*) {}

// The runtime's strings may be null, and building a std::string from null is undefined, so null
// becomes empty text.
std::string text_or_empty(const char* text) {
    return text != nullptr ? domain::lossy_utf8(text) : std::string();
}

// The device functions that may be missing; each is searched in ggml, then in ggml-base.
struct DeviceFunctions {
    // A null pointer means neither library has the function. list_devices needs count, get and
    // type; without one of the others, only the detail it supplies is missing.
    abi::BackendDevCount count = nullptr;
    abi::BackendDevGet get = nullptr;
    abi::BackendDevType type = nullptr;
    abi::BackendDevName name = nullptr;
    abi::BackendDevDescription description = nullptr;
    abi::BackendDevMemory memory = nullptr;
    abi::BackendDevGetProps props = nullptr;
};

// The base library may not have been opened at all, hence the is_open check before searching it. F
// must match the C function's real signature, because a lookup by name checks no types.
template <typename F>
F find_device_function(const SharedLibrary& ggml, const SharedLibrary& base, const char* name) {
    if (auto found = ggml.function<F>(name)) {
        return *found;
    }
    if (base.is_open()) {
        if (auto found = base.function<F>(name)) {
            return *found;
        }
    }
    return nullptr;
}

DeviceFunctions find_device_functions(const SharedLibrary& ggml, const SharedLibrary& base) {
    DeviceFunctions f;
    f.count = find_device_function<abi::BackendDevCount>(ggml, base, "ggml_backend_dev_count");
    f.get = find_device_function<abi::BackendDevGet>(ggml, base, "ggml_backend_dev_get");
    f.type = find_device_function<abi::BackendDevType>(ggml, base, "ggml_backend_dev_type");
    f.name = find_device_function<abi::BackendDevName>(ggml, base, "ggml_backend_dev_name");
    f.description = find_device_function<abi::BackendDevDescription>(
        ggml, base, "ggml_backend_dev_description");
    f.memory = find_device_function<abi::BackendDevMemory>(ggml, base, "ggml_backend_dev_memory");
    f.props =
        find_device_function<abi::BackendDevGetProps>(ggml, base, "ggml_backend_dev_get_props");
    return f;
}

// The bus id, believed only when the record's type and total memory agree with what the device
// functions said (an older ggml lays the record out differently).
std::optional<std::string> bus_id(const DeviceFunctions& f, abi::Device* device, std::int32_t type,
                                  std::uint64_t total) {
    if (f.props == nullptr) {
        return std::nullopt;
    }
    // Aligned for the pointers and sizes the library writes into it, and zeroed so that a field
    // left unwritten reads as 0 or null.
    alignas(8) std::array<unsigned char, kPropsBuffer> record{};
    f.props(device, record.data());
    std::int32_t record_type = 0;
    std::size_t record_total = 0;
    const char* device_id = nullptr;
    // memcpy reads the fields without treating the byte array as a struct, which the aliasing
    // rules forbid.
    std::memcpy(&record_type, record.data() + kPropsTypeOffset, sizeof record_type);
    std::memcpy(&record_total, record.data() + kPropsTotalOffset, sizeof record_total);
    std::memcpy(&device_id, record.data() + kPropsDeviceIdOffset, sizeof device_id);
    // The order of the tests matters: device_id is dereferenced only after type and total have
    // matched. Under another layout those bytes might not be a pointer, and following them could
    // crash. An empty id counts as none.
    if (record_type != type || record_total != total || device_id == nullptr ||
        *device_id == '\0') {
        return std::nullopt;
    }
    return domain::lossy_utf8(device_id);
}

std::vector<BackendDevice> list_devices(const DeviceFunctions& f) {
    std::vector<BackendDevice> devices;
    // Without these three the devices can't be walked or classified, so the list is empty and
    // loading goes on.
    if (f.count == nullptr || f.get == nullptr || f.type == nullptr) {
        return devices;
    }
    const std::size_t count = f.count();
    // Numbers graphics devices only, in ggml's order: a processor, a graphics card and an
    // integrated one get none, 0 and 1. Skipped null devices and accelerators use up no number.
    std::uint32_t graphics = 0;
    for (std::size_t i = 0; i < count; ++i) {
        abi::Device* device = f.get(i);
        if (device == nullptr) {
            continue;
        }
        BackendDevice d;
        // Both stay 0 when the memory function is missing. bus_id then compares the record's total
        // with 0, so a record naming a real amount of memory is refused and the device has no bus
        // id.
        std::size_t free = 0;
        std::size_t total = 0;
        if (f.memory != nullptr) {
            f.memory(device, &free, &total);
        }
        d.free_bytes = free;
        d.total_bytes = total;
        const std::int32_t type = f.type(device);
        d.kind = static_cast<std::uint32_t>(type);
        if (f.name != nullptr) {
            d.name = text_or_empty(f.name(device));
        }
        if (f.description != nullptr) {
            d.description = text_or_empty(f.description(device));
        }
        d.bus_id = bus_id(f, device, type, total);
        if (d.is_graphics()) {
            d.gpu_index = graphics++;
        }
        devices.push_back(std::move(d));
    }
    return devices;
}

// The registered backend named "CPU", the module it came from and what it was built to use.
// Every function is optional: an older ggml, or one without the registry's functions, gives
// none.
std::optional<CpuModule> find_cpu_module(const SharedLibrary& ggml, const SharedLibrary& base,
                                         std::size_t registries) {
    const auto reg_get =
        find_device_function<abi::BackendRegGet>(ggml, base, "ggml_backend_reg_get");
    const auto reg_name =
        find_device_function<abi::BackendRegName>(ggml, base, "ggml_backend_reg_name");
    const auto proc_address = find_device_function<abi::BackendRegGetProcAddress>(
        ggml, base, "ggml_backend_reg_get_proc_address");
    // Only these two are needed to find the backend. Without proc_address the module is still
    // reported, with its feature list empty.
    if (reg_get == nullptr || reg_name == nullptr) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < registries; ++i) {
        abi::Registry* reg = reg_get(i);
        // Each step may give null, and a string_view must not be built from null, so both are
        // tested before the name is compared.
        const char* name = reg != nullptr ? reg_name(reg) : nullptr;
        if (name == nullptr || std::string_view(name) != "CPU") {
            continue;
        }
        CpuModule module;
        // The registration is a static object of the module that registered it.
        Dl_info info{};
        // dladdr returns 0 on failure, unlike most C calls; the file name then stays empty. Only
        // the last path component is kept.
        if (dladdr(reg, &info) != 0 && info.dli_fname != nullptr) {
            module.file =
                domain::lossy_utf8(std::filesystem::path(info.dli_fname).filename().native());
        }
        // Features are reached through the registry's lookup by name, which may answer null for a
        // backend that doesn't offer them.
        auto features = proc_address != nullptr
                            ? reinterpret_cast<abi::BackendGetFeatures>(
                                  proc_address(reg, "ggml_backend_get_features"))
                            : nullptr;
        if (features != nullptr) {
            // The array carries no length: an entry with a null name ends it, and a null array
            // counts as empty.
            for (const abi::BackendFeature* f = features(reg); f != nullptr && f->name != nullptr;
                 ++f) {
                std::string feature = domain::lossy_utf8(f->name);
                // A null value is written as the bare name, just as "1" is; a feature N with the
                // value 16 becomes "N=16".
                if (f->value != nullptr && std::string_view(f->value) != "1") {
                    feature += "=" + domain::lossy_utf8(f->value);
                }
                module.features.push_back(std::move(feature));
            }
        }
        return module;
    }
    return std::nullopt;
}

// Looked up in this order; the first one missing is the one reported.
constexpr std::array<const char*, 20> kWhisperSymbols = {
    "whisper_version",
    "whisper_log_set",
    "whisper_context_default_params_by_ref",
    "whisper_free_context_params",
    "whisper_full_default_params_by_ref",
    "whisper_free_params",
    "whisper_init_from_file_with_params_no_state",
    "whisper_init_state",
    "whisper_free_state",
    "whisper_free",
    "whisper_full_with_state",
    "whisper_full_n_segments_from_state",
    "whisper_full_get_segment_text_from_state",
    "whisper_full_get_segment_t0_from_state",
    "whisper_full_get_segment_t1_from_state",
    "whisper_full_n_tokens_from_state",
    "whisper_full_get_token_text_from_state",
    "whisper_full_get_token_p_from_state",
    "whisper_full_get_token_id_from_state",
    "whisper_token_eot",
};

// The cast is unchecked, so the type named at the call must be that of the symbol in the same slot
// of kWhisperSymbols.
template <typename F>
F as(void* address) {
    return reinterpret_cast<F>(address);
}

}  // namespace

std::string runtime_backend_name(const std::filesystem::path& canonical) {
    // For "/whisper" the parent is "/", whose file name is empty, so the answer is "unknown".
    const auto name = canonical.parent_path().filename().string();
    return name.empty() ? "unknown" : domain::lossy_utf8(name);
}

std::string features_text(const std::vector<std::string>& features) {
    std::string text;
    for (const auto& feature : features) {
        // Text is still empty at the first feature, so the comma goes between entries and never in
        // front.
        text += text.empty() ? feature : "," + feature;
    }
    return text;
}

std::string to_string(const RuntimeLoadError& error) {
    return error.cause ? error.message + ": " + *error.cause : error.message;
}

// ggml's processor backend, when built with OpenMP (as setup builds it), runs a computation's
// threads as a team led by the calling thread, and libgomp keeps each leading thread's team idle
// between computations. OpenMP 5's pause lets the calling thread's team go; the backend loaded
// libgomp, so it is looked up there and never loaded by us.
void WhisperRuntime::find_compute_thread_release(WhisperRuntime& runtime) {
    // Finding no libgomp, or one without the pause function, is no error: the release function
    // stays empty, and callers must test it before calling.
    auto openmp = SharedLibrary::loaded("libgomp.so.1");
    if (!openmp) {
        return;
    }
    using PauseResourceAll = int (*)(int kind);
    auto pause = openmp->function<PauseResourceAll>("omp_pause_resource_all");
    if (!pause) {
        return;
    }
    constexpr int kPauseSoft = 1;  // omp_pause_soft: the threads end, the settings stay
    // The lambda holds its own copy of the function pointer, which is valid only while libgomp
    // stays mapped; that is why the handle moves into the runtime next.
    runtime.release_compute_threads_ = [pause = *pause] { pause(kPauseSoft); };
    runtime.openmp_ = std::move(openmp);
}

void let_compute_threads_sleep() {
    // A variable set to an empty value still counts as set here, because only a null from getenv
    // means absent.
    if (std::getenv("OMP_WAIT_POLICY") == nullptr && std::getenv("GOMP_SPINCOUNT") == nullptr) {
        ::setenv("GOMP_SPINCOUNT", kComputeThreadSpins, 0);
    }
}

std::expected<std::shared_ptr<const WhisperRuntime>, RuntimeLoadError> WhisperRuntime::load(
    const std::filesystem::path& dir) {
    let_compute_threads_sleep();
    std::error_code error;
    // Resolves links, so the backend name comes from the real directory: a link to
    // native/cuda/whisper gives "cuda" whatever the link is called.
    const auto canonical = std::filesystem::canonical(dir, error);
    if (error) {
        return std::unexpected(RuntimeLoadError{"native directory not found: " + dir.string(), {}});
    }

    // A build without libggml.so has ggml linked into the whisper library.
    const bool separate_ggml = std::filesystem::is_regular_file(canonical / "libggml.so", error);
    const std::string ggml_name = separate_ggml ? "libggml.so" : "libwhisper.so";
    auto ggml = SharedLibrary::open(canonical / ggml_name);
    if (!ggml) {
        return std::unexpected(RuntimeLoadError{"load " + ggml_name, ggml.error()});
    }
    // Only for finding the device functions; closed again when loading ends.
    SharedLibrary base =
        SharedLibrary::open(canonical / "libggml-base.so").value_or(SharedLibrary());

    // This and the registry count are looked up in the ggml library alone, without the fallback to
    // ggml-base, and loading fails if either is missing.
    auto load_all = ggml->function<abi::BackendLoadAllFromPath>("ggml_backend_load_all_from_path");
    if (!load_all) {
        return std::unexpected(
            RuntimeLoadError{"ggml_backend_load_all_from_path", load_all.error()});
    }
    auto reg_count = ggml->function<abi::BackendRegCount>("ggml_backend_reg_count");
    if (!reg_count) {
        return std::unexpected(RuntimeLoadError{"ggml_backend_reg_count", reg_count.error()});
    }
    (*load_all)(canonical.c_str());
    // Counted only after the call above has registered the directory's backends; earlier,
    // separately built modules would be left out.
    const std::size_t registries = (*reg_count)();
    // Both results hold copied strings and numbers, with no pointer into a library, so they
    // outlive ggml-base. They wait in locals because the runtime object doesn't exist yet.
    auto devices = list_devices(find_device_functions(*ggml, base));
    auto cpu_module = find_cpu_module(*ggml, base, registries);

    // When ggml is linked into whisper, this opens the same file a second time, giving the runtime
    // one handle for each role.
    auto whisper = SharedLibrary::open(canonical / "libwhisper.so");
    if (!whisper) {
        return std::unexpected(RuntimeLoadError{"load libwhisper.so", whisper.error()});
    }
    // make_shared can't reach the private constructor, hence the plain new. Both libraries belong
    // to the runtime from here on.
    std::shared_ptr<WhisperRuntime> runtime(
        new WhisperRuntime(std::move(*ggml), std::move(*whisper)));
    std::array<void*, kWhisperSymbols.size()> found{};
    // All addresses are gathered before the table is filled, so a runtime with some functions
    // still null is never handed out.
    for (std::size_t i = 0; i < kWhisperSymbols.size(); ++i) {
        auto address = runtime->whisper_.symbol(kWhisperSymbols[i]);
        if (!address) {
            return std::unexpected(
                RuntimeLoadError{std::string("symbol ") + kWhisperSymbols[i], address.error()});
        }
        found[i] = *address;
    }
    // Indexes follow kWhisperSymbols by position: found[10] is whisper_full_with_state. A name
    // inserted in the middle shifts every later one, and the compiler won't notice. These first
    // two are used only while loading, so they stay out of the function table.
    auto version = as<abi::Version>(found[0]);
    auto log_set = as<abi::LogSet>(found[1]);
    WhisperFunctions& f = runtime->functions_;
    f.context_default_params_by_ref = as<abi::ContextDefaultParamsByRef>(found[2]);
    f.free_context_params = as<abi::FreeContextParams>(found[3]);
    f.full_default_params_by_ref = as<abi::FullDefaultParamsByRef>(found[4]);
    f.free_params = as<abi::FreeParams>(found[5]);
    f.init_from_file_with_params_no_state = as<abi::InitFromFileWithParams>(found[6]);
    f.init_state = as<abi::InitState>(found[7]);
    f.free_state = as<abi::FreeState>(found[8]);
    f.free = as<abi::Free>(found[9]);
    f.full_with_state = as<abi::FullWithState>(found[10]);
    f.full_n_segments_from_state = as<abi::FullNSegmentsFromState>(found[11]);
    f.full_get_segment_text_from_state = as<abi::FullGetSegmentTextFromState>(found[12]);
    f.full_get_segment_t0_from_state = as<abi::FullGetSegmentT0FromState>(found[13]);
    f.full_get_segment_t1_from_state = as<abi::FullGetSegmentT1FromState>(found[14]);
    f.full_n_tokens_from_state = as<abi::FullNTokensFromState>(found[15]);
    f.full_get_token_text_from_state = as<abi::FullGetTokenTextFromState>(found[16]);
    f.full_get_token_p_from_state = as<abi::FullGetTokenPFromState>(found[17]);
    f.full_get_token_id_from_state = as<abi::FullGetTokenIdFromState>(found[18]);
    f.token_eot = as<abi::TokenEot>(found[19]);

    runtime->version_ = text_or_empty(version());
    log_set(ignore_log, nullptr);
    runtime->devices_ = std::move(devices);
    runtime->backend_ = runtime_backend_name(canonical);
    runtime->registries_ = registries;
    runtime->cpu_module_ = std::move(cpu_module);
    runtime->kept_state_reuse_ = asr::kept_state_reuse(canonical);
    // Comes after the backends are loaded, since it only looks for a libgomp already in the
    // process.
    find_compute_thread_release(*runtime);
    return runtime;
}

}  // namespace velmarin::asr
