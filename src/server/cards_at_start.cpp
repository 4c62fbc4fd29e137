/*
 * Puts the graphics card arrangement into effect at start-up and logs what the server has to work
 * with. arrange_cards_at_start works on the shared Startup: it starts the arrangement, leaves the
 * follow-up to a task, then builds the inventory from which the metrics learn whether decoding is
 * accelerated. report_models stands apart and only logs the models on offer.
 */
#include "server/cards_at_start.hpp"

#include "app/port/card_inventory.hpp"
#include "asr_whisper/gpu_probe.hpp"
#include "domain/log.hpp"
#include "server/card_inventory.hpp"

namespace velmarin::server {

namespace {

namespace log = domain::log;
constexpr std::string_view kTarget = "velmarin_server";

// Whether decoding has a graphics card to run on: unknown while the runtime reports nothing.
std::optional<bool> accelerated(const app::CardInventory& inventory) {
    const auto facts = inventory.facts();
    if (!facts) {
        return std::nullopt;
    }
    // NoDevices gives the same unknown as missing facts. It is kept apart from No, the one answer
    // that reports decoding as not accelerated.
    switch (facts->graphics_present) {
        case app::GraphicsPresent::Yes:
            return true;
        case app::GraphicsPresent::No:
            return false;
        case app::GraphicsPresent::NoDevices:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

void arrange_cards_at_start(Startup& start) {
    auto cards = start.cards;
    cards->start();
    start.tasks->spawn("the card arrangement",
                       [cards](std::stop_token stop) { cards->run(std::move(stop)); });
    // Handed over as a weak pointer, so the metrics do not keep the scheduler alive.
    start.metrics->attach_lane_source(std::weak_ptr<app::LaneControl>(start.scheduler));
    start.inventory = std::make_shared<RuntimeCardInventory>(start.engines, cards, asr::probe_gpu(),
                                                             start.args.cpu);
    // Reads the inventory made just above, so the two steps cannot change places.
    start.metrics->set_accelerated(accelerated(*start.inventory));
    for (const auto& row : cards->view().cards) {
        log::info(kTarget, "graphics card",
                  {{"id", row.card.id.text()},
                   {"card", row.card.description},
                   {"role", domain::debug(row.role)}});
    }
}

void report_models(app::OfferedModels& offered) {
    const auto models = offered.list();
    if (!models) {
        return;  // the scan has said why
    }
    if (models->empty()) {
        log::warn(kTarget, "no models found; transcription will fail until one is installed");
        return;
    }
    for (const auto& model : *models) {
        log::info(kTarget, "model available",
                  {{"id", model.id.text()}, {"engine", model.engine.text()}});
    }
}

}  // namespace velmarin::server
