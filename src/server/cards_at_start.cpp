#include "server/cards_at_start.hpp"

#include "app/port/card_inventory.hpp"
#include "domain/log.hpp"

namespace velmarin::server {

namespace {

namespace log = domain::log;
constexpr std::string_view kTarget = "velmarin_server";

// Whether decoding has a graphics card to run on: unknown while the runtime reports nothing.
std::optional<bool> accelerated(const app::EngineRegistry& engines) {
    const auto runtime = engines.runtime();
    if (!runtime) {
        return std::nullopt;
    }
    switch (app::has_graphics_device(runtime->devices)) {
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

void arrange_cards_at_start(const std::shared_ptr<app::ArrangeCards>& cards, app::TaskGroup& tasks,
                            const app::EngineRegistry& engines, infra::Metrics& metrics,
                            const std::shared_ptr<infra::Scheduler>& scheduler) {
    cards->start();
    tasks.spawn("the card arrangement",
                [cards](std::stop_token stop) { cards->run(std::move(stop)); });
    metrics.attach_lane_source(std::weak_ptr<app::LaneControl>(scheduler));
    metrics.set_accelerated(accelerated(engines));
    for (const auto& row : cards->view().cards) {
        log::info(kTarget, "graphics card",
                  {{"id", row.card.id.text()},
                   {"card", row.card.description},
                   {"role", domain::debug(row.role)}});
    }
}

void report_models(app::OfferedModels& offered) {
    const auto models = offered.list();
    if (!models || models->empty()) {
        log::warn(kTarget, "no models found; transcription will fail until one is installed");
        return;
    }
    for (const auto& model : *models) {
        log::info(kTarget, "model available",
                  {{"id", model.id.text()}, {"engine", model.engine.text()}});
    }
}

}  // namespace velmarin::server
