#include "server/wiring.hpp"

#include <algorithm>

#include "app/sidecar_defaults.hpp"
#include "domain/log.hpp"
#include "domain/sensitive.hpp"
#include "infra/card_settings.hpp"
#include "infra/catalogue.hpp"
#include "infra/identity/static_token.hpp"
#include "infra/model_store.hpp"
#include "infra/offered_models.hpp"
#include "infra/store/audit.hpp"
#include "infra/store/devices.hpp"
#include "infra/store/relay.hpp"
#include "server/card_options.hpp"
#include "server/error_chain.hpp"

namespace velmarin::server {

namespace {

namespace log = domain::log;
constexpr std::string_view kTarget = "velmarin_server";

// Audio lengths are compared in nanoseconds, so a limit past their range would wrap around and
// refuse every dictation; no call could hold that much audio anyway.
std::chrono::seconds longest_audio(std::uint64_t seconds) {
    constexpr auto most = std::chrono::floor<std::chrono::seconds>(std::chrono::nanoseconds::max());
    return std::chrono::seconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, std::uint64_t(most.count()))));
}

domain::Sensitive sidecar_token(ProcessSecrets& secrets) {
    if (secrets.sidecar_token && !secrets.sidecar_token->empty()) {
        return domain::Sensitive(std::move(*secrets.sidecar_token));
    }
    log::error(kTarget,
               "VELMARIN_SIDECAR_TOKEN was not set; this server will refuse every request");
    return domain::Sensitive();
}

}  // namespace

std::uint64_t largest_speech_model_bytes(const app::ModelCatalogue& catalogue) {
    std::uint64_t largest = 0;
    for (const auto& entry : catalogue.entries()) {
        if (entry.kind == domain::ModelKind::Transcription) {
            largest = std::max(largest, entry.size_bytes);
        }
    }
    return largest;
}

void settle_start_facts(Startup& start) {
    start.longest_audio = longest_audio(start.args.max_audio_seconds);
    start.model_dir = start.args.model_dir.value_or(default_model_dir());
    start.catalogue = std::make_shared<infra::BuiltinCatalogue>(infra::builtin_catalogue());
    start.largest_speech_model_bytes = largest_speech_model_bytes(*start.catalogue);
}

void wire_model_ports(Startup& start) {
    // A sidecar has no workstations to withhold a model from.
    start.model_policy = std::make_shared<app::NoWorkstationsPolicy>();
    start.model_store = std::make_shared<infra::ModelDirectory>(
        start.model_dir, infra::model_recognisers(start.catalogue));
    start.offered_models =
        std::make_shared<infra::WorkstationOffer>(start.model_store, start.model_policy);
}

void wire_card_settings(Startup& start) {
    auto options = card_options(start.args);
    if (!options) {
        throw StartupError(options.error());
    }
    start.card_options = *options;
    start.card_settings = std::make_shared<infra::CardSettingsStore>(
        start.store, start.card_options, card_options_given(start.args));
}

void wire_token_authority(Startup& start) {
    if (start.mode == Mode::OnPrem) {
        // Until the deployment issues its own session tokens, a practice server lets nobody in.
        start.tokens = std::make_shared<infra::StaticToken>(domain::Sensitive());
        return;
    }
    start.tokens = std::make_shared<infra::StaticToken>(sidecar_token(start.secrets));
}

void wire_store_ports(Startup& start) {
    if (!start.store) {
        return;
    }
    auto clock = std::make_shared<app::SystemClock>();
    start.devices = std::make_shared<infra::StoredDevices>(start.store);
    start.audit = std::make_shared<infra::StoredAudit>(start.store, clock);
    start.relay_store = std::make_shared<infra::StoredRelay>(start.store, clock);
}

}  // namespace velmarin::server
