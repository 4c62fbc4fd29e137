#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "app/port/cards.hpp"
#include "app/port/identity.hpp"
#include "app/port/model_catalogue.hpp"
#include "app/port/model_policy.hpp"
#include "app/port/model_store.hpp"
#include "app/port/offered_models.hpp"
#include "domain/sensitive.hpp"
#include "server/args.hpp"

namespace velmarin::server {

// The ports of one run and the facts the start-up settles, in the order it makes them. Which
// adapter stands behind each port is decided here and nowhere else.
struct Wiring {
    std::chrono::seconds longest_audio{0};
    std::filesystem::path model_dir;
    std::shared_ptr<const app::ModelCatalogue> catalogue;
    std::uint64_t largest_speech_model_bytes = 0;
    std::shared_ptr<app::ModelPolicy> model_policy;
    std::shared_ptr<app::ModelStore> model_store;
    std::shared_ptr<app::OfferedModels> offered_models;
    std::shared_ptr<app::CardSettingsPort> card_settings;
    std::shared_ptr<app::TokenAuthority> tokens;
};

// The largest size among the catalogue's speech models; 0 when it has none.
std::uint64_t largest_speech_model_bytes(const app::ModelCatalogue& catalogue);

// A sidecar's ports: no store, so the fixed objects stand where a practice server keeps state.
// Throws a StartupError for card options that name no card.
Wiring wire_sidecar(const Args& args, domain::Sensitive sidecar_token);

}  // namespace velmarin::server
