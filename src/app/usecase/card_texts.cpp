/*
 * Words two messages about cards: a warning when a chosen layout card is not used, and the reason
 * a target failed.
 */
#include "app/usecase/card_texts.hpp"

namespace velmarin::app {

std::optional<std::string> layout_pass_warning(const domain::CardChoices& choices,
                                               const domain::CardArrangement& arrangement) {
    // An arrangement with any formatting card gives no warning; the ids are not compared.
    if (choices.formatting.kind() != domain::FormattingChoice::Kind::Card ||
        arrangement.formatting_card.has_value()) {
        return std::nullopt;
    }
    return choices.formatting.card_id().text() +
           " is not running the layout pass; it is turned off, too small for the model, or no "
           "longer in this machine";
}

std::string card_failure_text(const domain::TranscribeError& error) {
    // A load failure gets fixed wording, without the error's own details.
    if (error.kind == domain::TranscribeError::Kind::LoadFailed) {
        return "the model could not be loaded onto it";
    }
    return domain::to_string(error);
}

}  // namespace velmarin::app
