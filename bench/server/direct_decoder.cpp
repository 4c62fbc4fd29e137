/*
 * Runs whisper decodes in the calling process, with no server between, as the bare side of a
 * comparison. The constructor loads the runtime, opens the model and fixes the options that all
 * decodes share. Each decode then borrows a state from a pool guarded by a mutex, runs without
 * holding the lock and puts the state back, so concurrent calls work on separate states over one
 * model context.
 */
#include "direct_decoder.hpp"

#include <stdexcept>

#include "sidecar_client.hpp"

namespace velmarin::bench {

DirectDecoder::DirectDecoder(const std::filesystem::path& model, std::uint32_t beam,
                             const std::filesystem::path& build) {
    settings_.native_dir = build.empty() ? native_root() / "cpu" / "whisper" : build;
    auto loaded = asr::load_runtime(settings_);
    if (!loaded) {
        throw std::runtime_error(asr::to_string(loaded.error()));
    }
    engine_ = *std::move(loaded);
    const auto& runtime = engine_->runtime();
    auto context = asr::open_model_context(*runtime, model, settings_.use_gpu, 0);
    if (!context) {
        throw std::runtime_error(context.error());
    }
    domain::ModelFile file;
    file.id = domain::ModelId("direct");
    file.engine = domain::EngineId(std::string(domain::kWhisperEngine));
    file.path = model;
    model_.emplace(runtime, *context, file);
    options_.language = "en";
    // Zero leaves the beam size unset in the options.
    if (beam != 0) {
        options_.beam_size = beam;
    }
    auto texts = asr::decode_texts(options_);
    if (!texts) {
        throw std::runtime_error(domain::to_string(texts.error()));
    }
    texts_ = *std::move(texts);
    // One state is made ahead, so that a lone first decode doesn't pay for its allocation.
    keep_states(1);
}

DirectDecoder::~DirectDecoder() {
    // The body runs before the members are destroyed, so the runtime and the model context still
    // exist here. No decode may be running: its state would be out of the pool.
    for (asr::abi::State* state : states_) {
        engine_->runtime()->functions().free_state(state);
    }
}

void DirectDecoder::keep_states(std::size_t count) const {
    std::lock_guard lock(mutex_);
    // Counts idle states only: with one lent to a running decode and none idle, a count of 1 makes
    // a second.
    while (states_.size() < count) {
        asr::abi::State* state = engine_->runtime()->functions().init_state(model_->context());
        if (state == nullptr) {
            throw std::runtime_error("whisper_init_state returned null");
        }
        states_.push_back(state);
    }
}

std::optional<DirectDecoder::Decoded> DirectDecoder::decode(const std::vector<float>& samples,
                                                            const std::stop_token& cancel,
                                                            std::uint32_t threads) const {
    const auto& f = engine_->runtime()->functions();
    asr::abi::State* state = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (!states_.empty()) {
            state = states_.back();
            states_.pop_back();
        }
    }
    // More callers than idle states: the new state joins the pool afterwards, which so grows to
    // the peak of concurrent decodes.
    if (state == nullptr) {
        state = f.init_state(model_->context());
    }
    asr::abi::FullParams* defaults = f.full_default_params_by_ref(asr::strategy_for(options_));
    asr::abi::FullParams params = *defaults;
    f.free_params(defaults);
    asr::fill_decode_params(params, options_, texts_,
                            threads != 0 ? threads : settings_.threads_per_lane, &cancel);
    // Times the runtime's call alone, leaving out state set-up, parameters and the gathering of
    // text.
    const auto started = std::chrono::steady_clock::now();
    const int result = f.full_with_state(model_->context(), state, params, samples.data(),
                                         static_cast<int>(samples.size()));
    const auto runtime_call = std::chrono::steady_clock::now() - started;
    Decoded decoded{.text = {}, .runtime_call = runtime_call};
    if (result == 0) {
        for (int i = 0; i < f.full_n_segments_from_state(state); ++i) {
            if (const char* text = f.full_get_segment_text_from_state(state, i)) {
                decoded.text += text;
            }
        }
    }
    {
        std::lock_guard lock(mutex_);
        states_.push_back(state);
    }
    // Tested before the result, so a cancelled decode gives nullopt, not an exception, whatever
    // the runtime returned.
    if (cancel.stop_requested()) {
        return std::nullopt;
    }
    if (result != 0) {
        throw std::runtime_error("whisper_full_with_state returned " + std::to_string(result));
    }
    return decoded;
}

}  // namespace velmarin::bench
