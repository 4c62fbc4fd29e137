#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "app/port/asr.hpp"
#include "app/sync/named_lock.hpp"
#include "asr_whisper/ffi.hpp"
#include "asr_whisper/lane_workers.hpp"
#include "asr_whisper/processor_allowance.hpp"
#include "asr_whisper/residency.hpp"
#include "asr_whisper/thread_budget.hpp"

namespace velmarin::asr {

// The most threads one decode on the processor gets. On an idle 8-processor machine a base-sized
// model's decode of 10 s went on getting faster up to all eight (server_bench budget: 2.66 s at
// one thread, 1.43 s at two, 0.85 s at four, 0.67 s at six, 0.59 s at eight; each step still
// 1.15x or more); beyond eight has not been measured, and the runtime's threads wait for each
// other at every step of the model, which costs more the more of them there are.
inline constexpr std::uint32_t kMostThreadsPerDecode = 8;

// The speech engine's start-up settings.
struct EngineSettings {
    std::filesystem::path native_dir;  // the build directory to load from
    // The threads of a decode on a graphics card: the runtime's work on the host side.
    std::uint32_t threads_per_lane = 2;
    bool use_gpu = true;
    // What the decodes on the processor share (see ThreadBudget): the processors a decode may
    // use (the mask's, capped by the CPU quota), the mask and quota they come from, for the log.
    std::uint32_t processors = 8;
    ProcessorAllowance allowance;
    std::uint32_t most_threads_per_decode = kMostThreadsPerDecode;
    // Other programs' load on those processors (the server's ProcessorLoadSampler); none: it is
    // not looked at.
    ProcessorLoadNow processor_load;

    // No directory, graphics allowed, a quarter of the processors per card lane, the processors
    // and quota this process may use; no load.
    static EngineSettings defaults();
};

// A quarter of the processors (at least 1), or 2 when their number is unknown.
std::uint32_t threads_per_lane_for(std::optional<unsigned> processors);

// The processors this process may run on, when the system says.
std::optional<unsigned> available_processors();

// The speech engine over whisper.cpp: each model opened once per lane target and kept resident,
// with the working states its decodes leave (see KeptStates), each decode on a persistent thread
// of its lane target.
class WhisperEngine final : public app::AsrEngine {
  public:
    WhisperEngine(EngineSettings settings, std::shared_ptr<const WhisperRuntime> runtime);

    std::string name() const override;
    app::EngineCapabilities capabilities() const override;
    bool can_run(const domain::ModelFile& model) const override;
    std::expected<void, domain::TranscribeError> make_resident(
        const domain::ModelFile& model) override;
    std::expected<domain::Transcript, domain::TranscribeError> transcribe(
        app::DecodeRequest request) override;
    std::vector<app::LoadFailure> load(const std::vector<domain::LaneTarget>& targets) override;
    void unload(const domain::LaneTarget& target) override;
    std::optional<app::RuntimeInfo> devices() const override;
    std::optional<std::string> backend() const override;

    // The runtime's graphics device number for a lane target: 0 for "default", none for
    // "processor", and for a card the device whose card id it is.
    std::optional<std::uint32_t> device_for_card(const domain::LaneTarget& target) const;

    const std::shared_ptr<const WhisperRuntime>& runtime() const { return runtime_; }
    const EngineSettings& settings() const { return settings_; }

  private:
    std::expected<ResidentModels::Entry, domain::TranscribeError> ensure_resident(
        const domain::LaneTarget& target, const domain::ModelFile& model);
    std::vector<domain::LaneTarget> missing_targets(const domain::ModelId& model);
    // Whether a decode on that target computes on the processor.
    bool on_processor(const domain::LaneTarget& target) const;
    void keep_resident(const domain::LaneTarget& target, const domain::ModelId& model,
                       ResidentModels::Entry entry);

    EngineSettings settings_;
    std::shared_ptr<const WhisperRuntime> runtime_;
    app::Guarded<ResidentModels> resident_;
    // Held by whoever opens model contexts, so at most one opening runs at a time. Always taken
    // before "the resident models", never while holding it.
    std::mutex load_lock_;
    bool has_graphics_;
    ThreadBudget budget_;
    LaneWorkers workers_;
};

// Loads the runtime from the settings' directory and builds the engine on it; logs "whisper
// runtime loaded". The runtime's load error is answered unchanged.
std::expected<std::shared_ptr<WhisperEngine>, RuntimeLoadError> load_runtime(
    const EngineSettings& settings);

// Opens a model: the runtime's default context parameters with the graphics choice, flash
// attention on and the device number. The error text says why.
std::expected<abi::Context*, std::string> open_model_context(const WhisperRuntime& runtime,
                                                             const std::filesystem::path& path,
                                                             bool use_gpu, std::uint32_t gpu_index);

}  // namespace velmarin::asr
