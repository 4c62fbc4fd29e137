/*
 * Keeps whisper models open on every served target and runs decodes on them. A request first makes
 * its model resident, then looks up the entry for its target and decodes on that target's worker,
 * taking a share of the thread budget if the processor does the work. load and unload change which
 * targets the shared table serves. The table's lock is held just for short reads and changes,
 * while `load_lock_` lets one caller at a time open models; the table's lock may be taken under
 * `load_lock_`, so the reverse order would risk a deadlock.
 */
#include "asr_whisper/engine.hpp"
#include "domain/utf8.hpp"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <iomanip>
#include <span>
#include <sstream>

#include "app/sync/panic_report.hpp"
#include "asr_whisper/decode.hpp"
#include "asr_whisper/runtime_text.hpp"
#include "domain/log.hpp"

namespace velmarin::asr {
namespace {

using domain::LaneTarget;
using domain::TranscribeError;

constexpr std::string_view kLogTarget = "velmarin_asr_whisper::engine";
constexpr std::string_view kResidentLock = "the resident models";

// `index` is the device's position in the runtime's whole list, processors included, and so may
// differ from the `gpu_index` used to open a model.
domain::DeviceInfo to_device_info(const BackendDevice& device, std::uint64_t index) {
    return domain::DeviceInfo{
        .name = device.name,
        .description = device.description,
        .bus_id = device.bus_id,
        .kind = domain::CardKind::from_runtime(static_cast<std::int32_t>(device.kind)),
        .index = index,
        .total_bytes = device.total_bytes,
        .free_bytes = device.free_bytes,
    };
}

// "2", "1.5", or "none".
std::string quota_text(std::optional<double> quota) {
    if (!quota) {
        return "none";
    }
    std::ostringstream out;
    // Three significant digits, not three decimals: 12.345 is written as "12.3", and 2.0 as "2".
    out << std::setprecision(3) << *quota;
    return out.str();
}

std::string text_of(const LaneTarget& target) {
    return domain::to_string(target);
}

}  // namespace

// A quarter of the processors, rounded down but at least one: 16 give 4, 6 give 1, and 2 would
// give 0 and are raised to 1. An unknown count gives 2.
std::uint32_t threads_per_lane_for(std::optional<unsigned> processors) {
    if (!processors) {
        return 2;
    }
    return std::max(1U, *processors / 4);
}

std::optional<unsigned> available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Asks for the processors this thread may run on, which can be fewer than the machine has. The
    // call fails where the kernel's mask is larger than the fixed-size set; the count is then
    // unknown, not zero.
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return std::nullopt;
    }
    const int count = CPU_COUNT(&set);
    return count > 0 ? std::optional<unsigned>(static_cast<unsigned>(count)) : std::nullopt;
}

EngineSettings EngineSettings::defaults() {
    EngineSettings settings;
    const auto processors = available_processors();
    settings.threads_per_lane = threads_per_lane_for(processors);
    // When the allowance cannot be read, both fields keep their initial values. `usable()` is read
    // first because the next line moves the allowance away.
    if (auto allowance = processor_allowance_now()) {
        settings.processors = allowance->usable();
        settings.allowance = *std::move(allowance);
    }
    return settings;
}

std::expected<abi::Context*, std::string> open_model_context(const WhisperRuntime& runtime,
                                                             const std::filesystem::path& path,
                                                             bool use_gpu,
                                                             std::uint32_t gpu_index) {
    const WhisperFunctions& f = runtime.functions();
    abi::ContextParams* defaults = f.context_default_params_by_ref();
    // Copied before the runtime's own allocation is freed; the later settings change only the
    // copy.
    abi::ContextParams params = *defaults;
    f.free_context_params(defaults);
    auto text = c_string(domain::lossy_utf8(path.native()));
    if (!text) {
        return std::unexpected(text.error());
    }
    params.use_gpu = use_gpu;
    params.flash_attn = true;
    params.gpu_device = static_cast<int>(gpu_index);
    // Opens the model's context without a decode state. States are taken from the entry at decode
    // time, so several decodes can share one context.
    abi::Context* context = f.init_from_file_with_params_no_state(text->c_str(), params);
    // The text users and their logs know, from when the context came with a state.
    if (context == nullptr) {
        return std::unexpected("whisper_init_from_file_with_params returned null");
    }
    return context;
}

// The parameters are moved into the first two members, so later initialisers read `settings_` and
// `runtime_` instead. Members are initialised in the order of their declaration, so these two must
// be declared before those that use them. The table starts with one target: the default one, or
// the processor when graphics is switched off.
WhisperEngine::WhisperEngine(EngineSettings settings, std::shared_ptr<const WhisperRuntime> runtime)
    : settings_(std::move(settings)),
      runtime_(std::move(runtime)),
      resident_(std::in_place,
                settings_.use_gpu ? LaneTarget::default_target() : LaneTarget::processor()),
      has_graphics_(std::ranges::any_of(runtime_->devices(),
                                        [](const auto& d) { return d.gpu_index.has_value(); })),
      budget_(settings_.processors, settings_.most_threads_per_decode, settings_.processor_load),
      workers_(runtime_->release_compute_threads()) {}

// Also true for the default target when no device has a graphics index, since the work then falls
// to the processor. transcribe uses the answer to decide whether a decode must share the thread
// budget.
bool WhisperEngine::on_processor(const LaneTarget& target) const {
    return !settings_.use_gpu || !has_graphics_ || target == LaneTarget::processor();
}

std::string WhisperEngine::name() const {
    return std::string(domain::kWhisperEngine);
}

app::EngineCapabilities WhisperEngine::capabilities() const {
    return {std::nullopt, true, true, true, true, true};
}

bool WhisperEngine::can_run(const domain::ModelFile& model) const {
    return model.engine.text() == domain::kWhisperEngine;
}

// Finds the runtime's graphics index for a target. The default target is index 0, the processor
// has none, and a card is found by rebuilding each device's id and comparing it with the asked
// one.
std::optional<std::uint32_t> WhisperEngine::device_for_card(const LaneTarget& target) const {
    switch (target.kind()) {
        case LaneTarget::Kind::Default:
            return 0;
        case LaneTarget::Kind::Processor:
            return std::nullopt;
        case LaneTarget::Kind::Card:
            break;
    }
    const auto& devices = runtime_->devices();
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const BackendDevice& d = devices[i];
        if (!d.gpu_index) {
            continue;
        }
        const std::string& text = d.description.empty() ? d.name : d.description;
        // Counts the earlier graphics devices with the same text, which tells identical cards
        // apart. For a processor followed by cards A, B, A the ordinals are 0, 0 and 1; the
        // processor is skipped and not counted. The text must be chosen here exactly as it is
        // above, or the ids would not match.
        const auto ordinal =
            std::count_if(devices.begin(), devices.begin() + i, [&](const auto& e) {
                return e.gpu_index && (e.description.empty() ? e.name : e.description) == text;
            });
        if (domain::card_id(d.bus_id, text, static_cast<std::uint64_t>(ordinal)) ==
            target.card_id()) {
            return d.gpu_index;
        }
    }
    return std::nullopt;
}

// Opens the model each time it is called, without looking in the table. Callers hold `load_lock_`
// and pass the entry on to keep_resident; otherwise two callers could open the same model twice
// and use the memory for both.
std::expected<ResidentModels::Entry, TranscribeError> WhisperEngine::ensure_resident(
    const LaneTarget& target, const domain::ModelFile& model) {
    const bool use_gpu = settings_.use_gpu && target != LaneTarget::processor();
    const std::uint32_t index = device_for_card(target).value_or(0);
    std::expected<abi::Context*, std::string> opened;
    try {
        // An exception from the opening is reported and turned into a load failure, so the caller
        // treats it like a file the runtime refused.
        opened = open_model_context(*runtime_, model.path, use_gpu, index);
    } catch (const std::exception& e) {
        app::report_panic("the opening of a model", std::current_exception());
        opened = std::unexpected(e.what());
    }
    if (!opened) {
        return std::unexpected(TranscribeError::load_failed(model.id, opened.error()));
    }
    domain::log::info(kLogTarget, "model resident",
                      {{"model", model.id.text()}, {"on", text_of(target)}});
    // The entry takes over the raw context, which from here on is closed with it.
    return std::make_shared<ResidentModel>(runtime_, *opened, model);
}

// The answer is a snapshot that can be out of date once the lock is released, which is why
// make_resident asks again after taking `load_lock_`.
std::vector<LaneTarget> WhisperEngine::missing_targets(const domain::ModelId& model) {
    auto table = app::lock_or_recover(resident_, kResidentLock);
    std::vector<LaneTarget> missing;
    for (const auto& target : table->targets()) {
        if (!table->contains(target, model)) {
            missing.push_back(target);
        }
    }
    return missing;
}

// An opening runs outside the table's lock, so its target may have left, and been unloaded,
// meanwhile. Its context is not kept then: it would hold that card's memory for good.
void WhisperEngine::keep_resident(const LaneTarget& target, const domain::ModelId& model,
                                  ResidentModels::Entry entry) {
    {
        auto table = app::lock_or_recover(resident_, kResidentLock);
        if (table->serves(target)) {
            table->insert(target, model, std::move(entry));
            return;
        }
    }
    entry.reset();  // closed outside the lock
}

// Opens the model on all served targets, not just the one a request asked for. It stops at the
// first failure; models opened before that stay in the table, so a later call tries just the
// targets still missing.
std::expected<void, TranscribeError> WhisperEngine::make_resident(const domain::ModelFile& model) {
    // Checked without `load_lock_`, so decodes of a resident model do not wait while another model
    // is being opened.
    if (missing_targets(model.id).empty()) {
        return {};
    }
    std::lock_guard opening(load_lock_);
    // Another caller may have opened some while this one waited.
    for (const auto& target : missing_targets(model.id)) {
        auto entry = ensure_resident(target, model);
        if (!entry) {
            return std::unexpected(entry.error());
        }
        keep_resident(target, model.id, std::move(*entry));
    }
    return {};
}

// Sets the served targets and opens the models already resident on the new ones. Each target that
// fails is returned with its first error, while the others are still served.
std::vector<app::LoadFailure> WhisperEngine::load(const std::vector<LaneTarget>& targets) {
    std::vector<LaneTarget> added;
    std::vector<domain::ModelFile> models;
    {
        auto table = app::lock_or_recover(resident_, kResidentLock);
        added = table->set_targets(targets);
        for (const auto& entry : table->resident_models()) {
            // The model descriptions are copied so that the slow openings below can run after the
            // table's lock is released.
            models.push_back(entry->model());
        }
    }
    std::vector<app::LoadFailure> failures;
    if (added.empty()) {
        return failures;
    }
    std::lock_guard opening(load_lock_);
    for (const auto& target : added) {
        for (const auto& model : models) {
            auto entry = ensure_resident(target, model);
            if (!entry) {
                failures.push_back({target, entry.error()});
                // One failure is enough to give up the target, so it appears once in the result.
                // With models A, B and C, if B fails then C is not tried, and A, already open
                // there, is closed by the loop below; the next target still gets all three.
                break;
            }
            keep_resident(target, model.id, std::move(*entry));
        }
    }
    // A target that could not take every resident model is not served: it gets no lanes, so
    // nothing stays open on it, later models are not opened there (their openings would fail
    // every decode), and the next load tries it afresh.
    for (const auto& failure : failures) {
        // The lock is a temporary that ends with this statement, so the removed entries outlive it
        // in `taken`. Dropping waits until after the openings, so no later opening in this call
        // can put an entry back on a failed target.
        auto taken = app::lock_or_recover(resident_, kResidentLock)->drop_target(failure.target);
        taken.clear();  // closed outside the lock
    }
    return failures;
}

void WhisperEngine::unload(const LaneTarget& target) {
    // Leaving the table comes first, so no new request can find a model here while the workers are
    // being stopped. The workers are stopped even when no model was open on the target.
    auto taken = app::lock_or_recover(resident_, kResidentLock)->remove_target(target);
    // The target is drained: its decode threads have nothing left to do.
    workers_.stop(target);
    if (taken.empty()) {
        return;
    }
    // Read before the entries are cleared, because the log line is written only after they have
    // been let go.
    const auto count = taken.size();
    taken.clear();
    domain::log::info(kLogTarget, "card unloaded",
                      {{"on", text_of(target)}, {"models", std::to_string(count)}});
}

std::expected<domain::Transcript, TranscribeError> WhisperEngine::transcribe(
    app::DecodeRequest request) {
    if (auto resident = make_resident(*request.model); !resident) {
        return std::unexpected(resident.error());
    }
    // make_resident returned without holding any lock, so the target may have been dropped or
    // unloaded since, or may not be served at all. The lookup then finds nothing and the request
    // fails instead of decoding elsewhere.
    const auto entry =
        app::lock_or_recover(resident_, kResidentLock)->get(request.target, request.model->id);
    if (entry == nullptr) {
        return std::unexpected(TranscribeError::not_installed(request.model->id));
    }
    // Looked at after the opening, which can take long enough for the client to leave; a cancelled
    // request then never reaches the workers.
    if (request.cancel.stop_requested()) {
        return std::unexpected(TranscribeError::cancelled());
    }
    // The samples reach the runtime where the request holds them: an hour of audio is not copied.
    std::span<const float> samples;
    if (request.samples != nullptr) {
        samples = *request.samples;
    }
    // Starts as cancelled because the type needs some result; that value stands unless the job
    // below writes its own.
    std::expected<Decoded, TranscribeError> decoded = std::unexpected(TranscribeError::cancelled());
    const bool processor = on_processor(request.target);
    try {
        // The job refers to locals of this function and its result is read straight afterwards, so
        // `run` must not return before the job has ended. What it throws becomes a decode failure
        // below.
        workers_.run(request.target, [&] {
            // Taken as the decode starts, so that it sees the decodes running then.
            std::optional<ThreadBudget::Share> share;
            if (processor) {
                share.emplace(budget_.take(request.sharing, request.others_arriving));
            }
            const std::uint32_t threads = share ? share->threads() : settings_.threads_per_lane;
            domain::log::debug(kLogTarget, "decode started",
                               {{"threads", std::to_string(threads)},
                                {"sharing", std::to_string(request.sharing)},
                                {"samples", std::to_string(samples.size())}});
            decoded =
                decode(*entry, samples, request.options, threads, request.lanes, request.cancel);
        });
    } catch (const std::exception& e) {
        return std::unexpected(TranscribeError::decode_failed(e.what()));
    }
    if (!decoded) {
        return std::unexpected(decoded.error());
    }
    return domain::Transcript{std::move(decoded->segments), std::string(domain::kWhisperEngine),
                              runtime_->backend(), decoded->decode_time};
}

std::optional<app::RuntimeInfo> WhisperEngine::devices() const {
    app::RuntimeInfo info;
    info.backend = runtime_->backend();
    const auto& devices = runtime_->devices();
    for (std::size_t i = 0; i < devices.size(); ++i) {
        info.devices.push_back(to_device_info(devices[i], i));
    }
    return info;
}

std::optional<std::string> WhisperEngine::backend() const {
    return runtime_->backend();
}

// Loads the native library, logs what it found and builds the engine on it. A library that cannot
// be loaded returns its error before any of this is logged.
std::expected<std::shared_ptr<WhisperEngine>, RuntimeLoadError> load_runtime(
    const EngineSettings& settings) {
    auto runtime = WhisperRuntime::load(settings.native_dir);
    if (!runtime) {
        return std::unexpected(runtime.error());
    }
    const auto& devices = (*runtime)->devices();
    const bool accelerated =
        std::any_of(devices.begin(), devices.end(), [](const auto& d) { return d.is_graphics(); });
    // The thread limit logged is the smaller of two settings: 8 processors with at most 4 threads
    // per decode are logged as 4.
    std::vector<domain::log::Field> fields{
        {"version", (*runtime)->version()},
        {"backends", std::to_string((*runtime)->registries())},
        {"devices", std::to_string(devices.size())},
        {"accelerated", accelerated ? "true" : "false"},
        {"threads_per_lane", std::to_string(settings.threads_per_lane)},
        // What a decode on the processor may have: at most this many threads, on these
        // processors, under this quota.
        {"most_threads_per_decode",
         std::to_string(std::min(settings.processors, settings.most_threads_per_decode))},
        {"processors", settings.allowance.processors.empty()
                           ? std::string("unknown")
                           : processor_list(settings.allowance.processors)},
        {"cpu_quota", quota_text(settings.allowance.quota)}};
    // Which of the build's CPU modules ggml chose for this processor, and what it uses.
    if (const auto& cpu = (*runtime)->cpu_module()) {
        fields.push_back({"cpu_module", cpu->file});
        fields.push_back({"cpu_features", features_text(cpu->features)});
    }
    domain::log::info(kLogTarget, "whisper runtime loaded", std::move(fields));
    const auto& reuse = (*runtime)->kept_state_reuse();
    domain::log::info(kLogTarget,
                      reuse.rule == KeptStateRule::AnyDecode
                          ? "kept states serve every decode"
                          : "kept states serve only greedy decodes that do not fall back",
                      {{"why", reuse.why}});
    // The runtime is handed over last, because the lines above still reach it through `*runtime`,
    // which is empty after the move.
    return std::make_shared<WhisperEngine>(settings, std::move(*runtime));
}

}  // namespace velmarin::asr
