/*
 * Gathers what a health report says about computing from the engine registry, the card
 * arrangement, the probe made at start and the environment. A runtime is required; the arrangement
 * and the probe may be absent, and their fields then keep their defaults.
 */
#include "server/card_inventory.hpp"

#include <cstdlib>

namespace velmarin::server {

RuntimeCardInventory::RuntimeCardInventory(std::shared_ptr<const app::EngineRegistry> engines,
                                           std::shared_ptr<const app::ArrangeCards> cards,
                                           std::optional<asr::GpuProbe> probe,
                                           bool processor_chosen)
    : engines_(std::move(engines)),
      cards_(std::move(cards)),
      probe_(std::move(probe)),
      processor_chosen_(processor_chosen) {}

std::optional<app::ComputeFacts> RuntimeCardInventory::facts() const {
    auto runtime = engines_->runtime();
    // Without a runtime there is no report at all, rather than one with empty fields.
    if (!runtime) {
        return std::nullopt;
    }
    app::ComputeFacts facts;
    facts.backend = runtime->backend;
    facts.graphics_present = app::has_graphics_device(runtime->devices);
    // Has to follow has_graphics_device, which reads the list that this line moves away.
    facts.devices = std::move(runtime->devices);
    if (cards_) {
        for (auto& missing : cards_->missing()) {
            facts.missing_cards.push_back(std::move(missing.description));
        }
    }
    if (probe_) {
        facts.card = probe_->name;
    }
    facts.by_choice = processor_chosen_;
    // systemd gives every unit it starts an invocation id.
    const char* invocation = std::getenv("INVOCATION_ID");
    // A variable that is set but empty counts as not being managed by a service.
    facts.service_managed = invocation != nullptr && *invocation != '\0';
    // No decode in this build reports itself as accelerated.
    facts.accelerated = false;
    return facts;
}

}  // namespace velmarin::server
