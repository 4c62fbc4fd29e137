#include "direct_decoder.hpp"

#include <stdexcept>

#include "asr_whisper/decode.hpp"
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
    if (beam != 0) {
        options_.beam_size = beam;
    }
}

std::optional<DirectDecoder::Decoded> DirectDecoder::decode(const std::vector<float>& samples,
                                                            const std::stop_token& cancel,
                                                            std::uint32_t threads) const {
    auto decoded = asr::decode(*model_, samples, options_,
                               threads != 0 ? threads : settings_.threads_per_lane, cancel);
    if (!decoded) {
        if (decoded.error().kind == domain::TranscribeError::Kind::Cancelled) {
            return std::nullopt;
        }
        throw std::runtime_error(domain::to_string(decoded.error()));
    }
    Decoded result{.text = {}, .runtime_call = decoded->decode_time};
    for (const auto& segment : decoded->segments) {
        result.text += segment.text;
    }
    return result;
}

}  // namespace velmarin::bench
