#pragma once

#include <optional>
#include <string>

#include "domain/cards.hpp"
#include "domain/errors.hpp"

namespace velmarin::app {

// The warning shown when the administrator chose a card for the layout pass and it does not
// run there.
std::optional<std::string> layout_pass_warning(const domain::CardChoices& choices,
                                               const domain::CardArrangement& arrangement);

// What a card's view says about a target that did not take the speech model.
std::string card_failure_text(const domain::TranscribeError& error);

}  // namespace velmarin::app
