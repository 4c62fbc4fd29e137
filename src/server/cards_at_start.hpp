#pragma once

#include <memory>

#include "app/port/offered_models.hpp"
#include "app/registry.hpp"
#include "app/sync/task_group.hpp"
#include "app/usecase/arrange_cards.hpp"
#include "infra/metrics.hpp"
#include "infra/scheduler.hpp"

namespace velmarin::server {

// Puts the card arrangement into effect before anything listens, then leaves a task that follows
// every change of the card settings; gives the metrics their lane source and their view of the
// hardware; logs every card's role and every model workstations may use. Nothing here ends
// start-up: failures are logged and absorbed.
void arrange_cards_at_start(const std::shared_ptr<app::ArrangeCards>& cards, app::TaskGroup& tasks,
                            const app::EngineRegistry& engines, infra::Metrics& metrics,
                            const std::shared_ptr<infra::Scheduler>& scheduler);

// One line per model offered to workstations, or one warning when there is none.
void report_models(app::OfferedModels& offered);

}  // namespace velmarin::server
