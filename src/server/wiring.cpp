/*
 * Fills one shared Startup step by step, each function reading fields that earlier ones set, so
 * the order of calls matters. The directory and catalogue from settle_start_facts feed
 * wire_model_ports, whose policy, store and offer feed wire_model_provisioning;
 * wire_token_authority must precede wire_store_ports, because enrolment takes the tokens. Whether
 * start.store or start.deployment is set selects the practice server's adapters or the sidecar's.
 * Configuration that cannot be used leaves as a StartupError.
 */
#include "server/wiring.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "app/port/clock.hpp"
#include "app/port/disk_space.hpp"
#include "app/port/fault_counter.hpp"
#include "app/sidecar_defaults.hpp"
#include "domain/log.hpp"
#include "domain/sensitive.hpp"
#include "domain/utf8.hpp"
#include "domain/version.hpp"
#include "infra/card_settings.hpp"
#include "infra/catalogue.hpp"
#include "infra/identity/static_token.hpp"
#include "infra/identity/tokens.hpp"
#include "infra/model_store.hpp"
#include "infra/offered_models.hpp"
#include "infra/provisioner.hpp"
#include "infra/store/audit.hpp"
#include "infra/store/devices.hpp"
#include "infra/store/relay.hpp"
#include "infra/stored_model_policy.hpp"
#include "infra/test_catalogue.hpp"
#include "server/card_options.hpp"
#include "server/error_chain.hpp"
#include "server/model_bundle.hpp"

namespace velmarin::server {

namespace {

namespace log = domain::log;
constexpr std::string_view kTarget = "velmarin_server";

// Audio lengths are compared in nanoseconds, so a limit past their range would wrap around and
// refuse every dictation; no call could hold that much audio anyway.
std::chrono::seconds longest_audio(std::uint64_t seconds) {
    // Rounded down, since one second more would no longer fit in nanoseconds: the maximum is about
    // 9223372036.85 s, so the cap is 9223372036.
    constexpr auto most = std::chrono::floor<std::chrono::seconds>(std::chrono::nanoseconds::max());
    // The minimum is taken while both sides are unsigned; casting first could turn a huge argument
    // into a negative length that passes as the smaller.
    return std::chrono::seconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, std::uint64_t(most.count()))));
}

domain::Sensitive sidecar_token(ProcessSecrets& secrets) {
    // An empty token, or one that is not valid UTF-8, is handled like an unset one: start-up goes
    // on, with the error logged below.
    if (secrets.sidecar_token && !secrets.sidecar_token->empty() &&
        domain::is_valid_utf8(*secrets.sidecar_token)) {
        // Moved out of the secrets rather than copied, so the token can be taken from them only
        // once.
        return domain::Sensitive(std::move(*secrets.sidecar_token));
    }
    log::error(kTarget,
               "VELMARIN_SIDECAR_TOKEN was not set; this server will refuse every request");
    return domain::Sensitive();
}

// How long the access tokens this server issues last.
std::chrono::seconds access_token_lifetime() {
#ifdef VELMARIN_TEST_HOOKS
    // Lets a test see a token end without waiting a quarter of an hour.
    if (const char* seconds = std::getenv("VELMARIN_TEST_ACCESS_TOKEN_SECONDS")) {
        return std::chrono::seconds(std::strtoll(seconds, nullptr, 10));
    }
#endif
    return infra::SessionTokens::kLifetime;
}

}  // namespace

std::uint64_t largest_speech_model_bytes(const app::ModelCatalogue& catalogue) {
    std::uint64_t largest = 0;
    for (const auto& entry : catalogue.entries()) {
        // Other kinds of model are passed over, however large, so the result bounds speech models
        // only.
        if (entry.kind == domain::ModelKind::Transcription) {
            largest = std::max(largest, entry.size_bytes);
        }
    }
    return largest;
}

void settle_start_facts(Startup& start) {
    start.longest_audio = longest_audio(start.args.max_audio_seconds);
    // default_model_dir() is evaluated even when the argument names a directory, because value_or
    // takes its fallback as an ordinary argument.
    start.model_dir = start.args.model_dir.value_or(default_model_dir());
    // Has to be set before the next line, which dereferences it.
    start.catalogue = std::make_shared<infra::BuiltinCatalogue>(catalogue_entries());
    start.largest_speech_model_bytes = largest_speech_model_bytes(*start.catalogue);
}

std::vector<app::CatalogueEntry> catalogue_entries() {
#ifdef VELMARIN_TEST_HOOKS
    // No test could serve the real models' digests and sizes; a release build trusts only the
    // catalogue compiled into it.
    if (const char* file = std::getenv("VELMARIN_TEST_CATALOGUE"); file != nullptr && *file != 0) {
        // Reached only for a non-empty value; a variable set to nothing falls through to the
        // built-in catalogue.
        auto entries = infra::load_test_catalogue(file);
        if (!entries) {
            // A file that was asked for but cannot be used ends start-up instead of quietly giving
            // way to the built-in entries.
            throw StartupError(entries.error());
        }
        log::warn(kTarget, "using a test catalogue instead of the built-in one");
        return *std::move(entries);
    }
#endif
    return infra::builtin_catalogue();
}

void wire_model_ports(Startup& start) {
    // A sidecar has no workstations to withhold a model from.
    if (start.store) {
        start.model_policy = std::make_shared<infra::StoredModelPolicy>(start.store);
    } else {
        start.model_policy = std::make_shared<app::NoWorkstationsPolicy>();
    }
    // Needs the model directory and the catalogue from settle_start_facts; the recognisers are
    // built from that same catalogue.
    start.model_store = std::make_shared<infra::ModelDirectory>(
        start.model_dir, infra::model_recognisers(start.catalogue));
    // The offer is built over both the files and the policy. CurateModels later gets this same
    // policy object, so the two share one view of what is withheld.
    start.offered_models =
        std::make_shared<infra::WorkstationOffer>(start.model_store, start.model_policy);
}

void sweep_interrupted_transfers(const Startup& start) {
    // Uses a provisioner of its own, as start.provisioner is not chosen until
    // wire_model_provisioning and may then be a NoDownloads.
    const auto reclaimed =
        infra::Provisioner(start.model_dir).sweep_interrupted(start.catalogue->entries());
    if (reclaimed > 0) {
        log::info(kTarget, "reclaimed the disk that interrupted transfers were holding",
                  {{"bytes", std::to_string(reclaimed)}});
    }
}

void wire_model_provisioning(Startup& start) {
    if (start.args.model_bundle) {
        // A bundle is somewhere to copy from, not a download: --no-model-download does not apply.
        open_model_bundle(*start.args.model_bundle);
        start.provisioner = std::make_shared<infra::Provisioner>(
            start.model_dir, infra::Source::directory(*start.args.model_bundle),
            std::make_shared<app::FileSystemSpace>());
        start.models_fetchable = true;
    } else if (start.args.no_model_download) {
        // Still an object, not null, so the use cases below are built the same way in all three
        // branches; models_fetchable carries the difference to CurateModels.
        start.provisioner = std::make_shared<app::NoDownloads>();
        start.models_fetchable = false;
    } else {
        start.provisioner = std::make_shared<infra::Provisioner>(start.model_dir);
        start.models_fetchable = true;
    }
    // The two use cases share catalogue and provisioner and differ in the files they see: this one
    // those offered to workstations, the next one the whole model store.
    start.workstation_models = std::make_shared<app::ManageModels>(
        start.catalogue, std::make_shared<app::OfferedModelFiles>(start.offered_models),
        start.provisioner);
    start.server_models =
        std::make_shared<app::ManageModels>(start.catalogue, start.model_store, start.provisioner);
    // Installs work through server_models and curation takes both, so these three are built in
    // this order.
    start.installs = std::make_shared<infra::Installs>(start.server_models);
    start.curate_models = std::make_shared<app::CurateModels>(
        start.server_models, start.model_policy, start.installs, start.models_fetchable);
}

void wire_health_report(Startup& start) {
    // Reads the fields as they stand now, so offered_models from wire_model_ports and the release,
    // inventory and deployment must be settled before this step.
    start.health = std::make_shared<const app::ReportHealth>(
        std::string(domain::kServerVersion), start.args.data_dir,
        std::make_shared<app::FileSystemSpace>(), std::make_shared<app::SystemClock>(),
        std::make_shared<app::ProcessFaultCounter>(), start.published_release, start.inventory,
        start.deployment, start.offered_models);
}

void wire_card_settings(Startup& start) {
    auto options = card_options(start.args);
    if (!options) {
        throw StartupError(options.error());
    }
    // Kept in start first, since the settings store below is built from this field. It is also
    // told separately which options the command line gave.
    start.card_options = *options;
    start.card_settings = std::make_shared<infra::CardSettingsStore>(
        start.store, start.card_options, card_options_given(start.args));
}

void wire_token_authority(Startup& start) {
    // The deployment decides here, not the store: without one, the single sidecar token is the
    // whole authority.
    if (!start.deployment) {
        // This empties the sidecar token in start.secrets, so the step must not run twice.
        start.tokens = std::make_shared<infra::StaticToken>(sidecar_token(start.secrets));
        return;
    }
    auto tokens =
        infra::SessionTokens::make(start.deployment->session_signing_key(), start.deployment->id(),
                                   std::make_shared<app::SystemClock>(), access_token_lifetime());
    if (!tokens) {
        throw StartupError(tokens.error());
    }
    start.tokens = *std::move(tokens);
}

void wire_store_ports(Startup& start) {
    if (!start.store) {
        return;
    }
    // One clock serves the audit log, the relay and enrolment.
    auto clock = std::make_shared<app::SystemClock>();
    start.devices = std::make_shared<infra::StoredDevices>(start.store);
    start.audit = std::make_shared<infra::StoredAudit>(start.store, clock);
    start.relay_store = std::make_shared<infra::StoredRelay>(start.store, clock);
    // Comes last because it takes the devices and audit made above, besides the tokens from
    // wire_token_authority.
    start.enrol = std::make_shared<app::Enrol>(start.devices, start.tokens, start.deployment,
                                               start.admin_password, start.audit, clock);
}

}  // namespace velmarin::server
