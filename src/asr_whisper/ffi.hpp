#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "asr_whisper/reseeding_record.hpp"
#include "asr_whisper/shared_library.hpp"
#include "asr_whisper/whisper_abi.hpp"

namespace velmarin::asr {

// Why a runtime did not load: the message says what failed ("load libwhisper.so", "symbol
// whisper_token_eot", ...), the cause is the loader's own text where it has one.
struct RuntimeLoadError {
    std::string message;
    std::optional<std::string> cause;

    friend bool operator==(const RuntimeLoadError&, const RuntimeLoadError&) = default;
};

// The message followed by ": " and the cause, when there is one.
std::string to_string(const RuntimeLoadError& error);

// One compute device as ggml reported it at load time.
struct BackendDevice {
    std::string name;
    std::string description;
    std::optional<std::string> bus_id;
    std::optional<std::uint32_t> gpu_index;  // the runtime's gpu_device number, for graphics
    std::uint32_t kind = 0;  // 0 processor, 1 graphics, 2 integrated graphics, 3 accelerator
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;

    bool is_graphics() const {
        return kind == abi::kDeviceGraphics || kind == abi::kDeviceIntegrated;
    }

    friend bool operator==(const BackendDevice&, const BackendDevice&) = default;
};

// The module ggml loaded for its CPU backend: with one module per instruction-set level in the
// build directory, the one its loader scored best for this processor.
struct CpuModule {
    std::string file;                   // "libggml-cpu-zen4.so"; the library file it came from
    std::vector<std::string> features;  // what the module was built to use: "AVX2", "AVX512", ...

    friend bool operator==(const CpuModule&, const CpuModule&) = default;
};

// The features as one text, "AVX2,FMA,AVX512" (a log field's value has no spaces); a value other
// than "1" is written as name=value.
std::string features_text(const std::vector<std::string>& features);

// The name of the directory above a canonical build directory ("cuda" for
// /opt/x/native/cuda/whisper), or "unknown" when there is none.
std::string runtime_backend_name(const std::filesystem::path& canonical);

// The whisper functions the server calls after loading, resolved once.
struct WhisperFunctions {
    abi::ContextDefaultParamsByRef context_default_params_by_ref = nullptr;
    abi::FreeContextParams free_context_params = nullptr;
    abi::FullDefaultParamsByRef full_default_params_by_ref = nullptr;
    abi::FreeParams free_params = nullptr;
    // Opens a model without the working state the runtime would make inside its context: the
    // server decodes on states of its own (see KeptStates) and never uses that one.
    abi::InitFromFileWithParams init_from_file_with_params_no_state = nullptr;
    abi::InitState init_state = nullptr;
    abi::FreeState free_state = nullptr;
    abi::Free free = nullptr;
    abi::FullWithState full_with_state = nullptr;
    abi::FullNSegmentsFromState full_n_segments_from_state = nullptr;
    abi::FullGetSegmentTextFromState full_get_segment_text_from_state = nullptr;
    abi::FullGetSegmentT0FromState full_get_segment_t0_from_state = nullptr;
    abi::FullGetSegmentT1FromState full_get_segment_t1_from_state = nullptr;
    abi::FullNTokensFromState full_n_tokens_from_state = nullptr;
    abi::FullGetTokenTextFromState full_get_token_text_from_state = nullptr;
    abi::FullGetTokenPFromState full_get_token_p_from_state = nullptr;
    abi::FullGetTokenIdFromState full_get_token_id_from_state = nullptr;
    abi::TokenEot token_eot = nullptr;
};

// The runtimes run a decode's threads as OpenMP teams, which wait for each other at each of the
// many barriers of a decode. As libgomp has them by default, a waiting thread spins for about 3 ms
// before it sleeps: on processors other work also wants, a spinning thread burns the time slice
// its partner needs to reach the barrier (a decode of 8 s on two free processors took over 5
// minutes beside two busy loops). Sleeping at once instead cost a lone decode on free processors
// a third of its speed, each barrier then waiting for a thread to wake. A short spin keeps both:
// GOMP_SPINCOUNT of kComputeThreadSpins, then sleep; a spin of 30,000 slowed a beam search at two
// threads beside busy loops 2.5 times (the sweep behind the count is in bench/README.md, "Decode
// threads at their barriers"). Sets it unless OMP_WAIT_POLICY or GOMP_SPINCOUNT is set already:
// an operator's own setting wins. It must come before the OpenMP runtime is first loaded, and is
// best called while the process has one thread: the server calls it first thing, and loading the
// runtime calls it again (a no-op then), for the processes that load it themselves. A child
// process started later (the formatting runtime's) inherits it.
inline constexpr const char* kComputeThreadSpins = "1000";
void let_compute_threads_sleep();

// whisper.cpp and its ggml libraries, opened from one build directory. Immutable once loaded and
// shared by the engine and every resident model; the libraries stay open while anyone holds it,
// and close whisper first, then ggml.
class WhisperRuntime {
  public:
    static std::expected<std::shared_ptr<const WhisperRuntime>, RuntimeLoadError> load(
        const std::filesystem::path& dir);

    const std::string& version() const { return version_; }
    const std::vector<BackendDevice>& devices() const { return devices_; }
    // The directory above the build directory: "cuda" for native/cuda/whisper.
    const std::string& backend() const { return backend_; }
    std::size_t registries() const { return registries_; }
    // None when the build has no CPU backend or ggml does not say which module it is.
    const std::optional<CpuModule>& cpu_module() const { return cpu_module_; }
    const WhisperFunctions& functions() const { return functions_; }
    // What a working state kept after a decode may serve on this library, by setup's record.
    const KeptStateReuse& kept_state_reuse() const { return kept_state_reuse_; }
    // Lets the calling thread's idle compute threads go (see LaneWorkers); none when the
    // processor backend keeps no threads between computations.
    const std::function<void()>& release_compute_threads() const {
        return release_compute_threads_;
    }

  private:
    WhisperRuntime(SharedLibrary ggml, SharedLibrary whisper) noexcept
        : ggml_(std::move(ggml)), whisper_(std::move(whisper)) {}
    static void find_compute_thread_release(WhisperRuntime& runtime);

    // Declared in this order so that whisper closes before ggml.
    SharedLibrary ggml_;
    SharedLibrary whisper_;
    std::string version_;
    std::vector<BackendDevice> devices_;
    std::string backend_;
    std::size_t registries_ = 0;
    std::optional<CpuModule> cpu_module_;
    KeptStateReuse kept_state_reuse_;
    WhisperFunctions functions_;
    // The OpenMP runtime the processor backend brought in, held open for the function below.
    std::optional<SharedLibrary> openmp_;
    std::function<void()> release_compute_threads_;
};

}  // namespace velmarin::asr
