/*
 * Builds the fixture for driving ArrangeCards with made-up hardware. The builders supply devices
 * and card facts, and Rig places the devices in a fake engine's runtime, registers that engine and
 * creates the use case from the registry and the fakes. The engine, lane control and formatter are
 * given the same call log, so the order of calls across them can be compared; the settings store
 * is given none.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/registry.hpp"
#include "app/usecase/arrange_cards.hpp"
#include "fakes/asr_fake.hpp"
#include "fakes/card_settings_fake.hpp"
#include "fakes/instruct_runtime_fake.hpp"
#include "fakes/lane_control_fake.hpp"

namespace velmarin::cards_rig {

inline constexpr std::uint64_t kGiB = 1ull << 30;

// A graphics card whose bus id is its letter, so its id is "pci-<letter>".
inline domain::DeviceInfo graphics(const std::string& letter, std::uint64_t gib = 24) {
    // Sizes are passed in GiB and stored in bytes, so the default of 24 becomes 24 * 2^30 =
    // 25769803776.
    domain::DeviceInfo device;
    device.name = "Card " + letter;
    device.description = "Card " + letter;
    device.bus_id = letter;
    device.kind = domain::CardKind::graphics();
    device.total_bytes = gib * kGiB;
    return device;
}

// The parse result is dereferenced unchecked, so the text must be a well-formed card id such as
// "pci-A".
inline domain::CardId id(const std::string& text) {
    return *domain::CardId::parse(text);
}

// A largest speech model of 3 GiB: a 24 GiB card decodes with 4 lanes.
inline app::CardFacts facts(bool formatting_available = true) {
    app::CardFacts facts;
    facts.largest_speech_model_bytes = 3 * kGiB;
    facts.formatting_available = formatting_available;
    facts.cards_present = true;
    return facts;
}

// The use case over recording fakes that share one call log.
struct Rig {
    // The runtime is filled in before the engine is registered and the use case created, so
    // neither step can see an engine without its devices.
    explicit Rig(std::vector<domain::DeviceInfo> devices, app::CardFacts card_facts = facts()) {
        engine->runtime = app::RuntimeInfo{"cuda", std::move(devices)};
        registry->register_engine(engine);
        cards = app::ArrangeCards::create(registry, lane_control, formatter, store, card_facts);
    }

    // Declared first because members are initialised in declaration order and three of the fakes
    // below take this pointer in their initialisers.
    std::shared_ptr<app::testing::CallLog> log = std::make_shared<app::testing::CallLog>();
    std::shared_ptr<app::testing::FakeAsrEngine> engine =
        std::make_shared<app::testing::FakeAsrEngine>(std::string(domain::kWhisperEngine), log);
    std::shared_ptr<app::EngineRegistry> registry = std::make_shared<app::EngineRegistry>();
    std::shared_ptr<app::testing::FakeLaneControl> lane_control =
        std::make_shared<app::testing::FakeLaneControl>(log);
    std::shared_ptr<app::testing::FakeInstructRuntime> formatter =
        std::make_shared<app::testing::FakeInstructRuntime>(log);
    std::shared_ptr<app::testing::FakeCardSettings> store =
        std::make_shared<app::testing::FakeCardSettings>();
    // Null until the last statement of the constructor body, since it is built from the members
    // above.
    std::shared_ptr<app::ArrangeCards> cards;
};

// The second member of the settings is left empty, so the result carries the choices and nothing
// else.
inline domain::CardSettings settings_with(domain::CardChoices choices) {
    return domain::CardSettings{std::move(choices), {}};
}

}  // namespace velmarin::cards_rig
