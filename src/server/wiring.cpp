#include "server/wiring.hpp"

#include <algorithm>

#include "app/sidecar_defaults.hpp"
#include "infra/card_settings.hpp"
#include "infra/catalogue.hpp"
#include "infra/identity/static_token.hpp"
#include "infra/model_store.hpp"
#include "infra/offered_models.hpp"
#include "server/card_options.hpp"
#include "server/error_chain.hpp"

namespace velmarin::server {

std::uint64_t largest_speech_model_bytes(const app::ModelCatalogue& catalogue) {
    std::uint64_t largest = 0;
    for (const auto& entry : catalogue.entries()) {
        if (entry.kind == domain::ModelKind::Transcription) {
            largest = std::max(largest, entry.size_bytes);
        }
    }
    return largest;
}

namespace {

// Audio lengths are compared in nanoseconds, so a limit past their range would wrap around and
// refuse every dictation; no call could hold that much audio anyway.
std::chrono::seconds longest_audio(std::uint64_t seconds) {
    constexpr auto most = std::chrono::floor<std::chrono::seconds>(std::chrono::nanoseconds::max());
    return std::chrono::seconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, std::uint64_t(most.count()))));
}

}  // namespace

Wiring wire_sidecar(const Args& args, domain::Sensitive sidecar_token) {
    Wiring wiring;
    wiring.longest_audio = longest_audio(args.max_audio_seconds);
    wiring.model_dir = args.model_dir.value_or(default_model_dir());
    wiring.catalogue = std::make_shared<infra::BuiltinCatalogue>(infra::builtin_catalogue());
    wiring.largest_speech_model_bytes = largest_speech_model_bytes(*wiring.catalogue);
    wiring.model_policy = std::make_shared<app::NoWorkstationsPolicy>();
    wiring.model_store = std::make_shared<infra::ModelDirectory>(
        wiring.model_dir, infra::model_recognisers(wiring.catalogue));
    wiring.offered_models =
        std::make_shared<infra::WorkstationOffer>(wiring.model_store, wiring.model_policy);
    auto options = card_options(args);
    if (!options) {
        throw StartupError(options.error());
    }
    wiring.card_settings =
        std::make_shared<infra::CardSettingsStore>(*options, card_options_given(args));
    wiring.tokens = std::make_shared<infra::StaticToken>(std::move(sidecar_token));
    return wiring;
}

}  // namespace velmarin::server
