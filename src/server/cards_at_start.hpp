#pragma once

#include "app/port/offered_models.hpp"
#include "server/startup.hpp"

namespace velmarin::server {

// Puts the card arrangement into effect before anything listens, then leaves a task that follows
// every change of the card settings; gives the metrics their lane source; takes the one look at
// the graphics card and makes the card inventory over it; logs every card's role. Nothing here
// ends start-up: failures are logged and absorbed.
void arrange_cards_at_start(Startup& start);

// One line per model offered to workstations, or one warning when there is none.
void report_models(app::OfferedModels& offered);

}  // namespace velmarin::server
