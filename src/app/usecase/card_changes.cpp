/*
 * Applies one administrator change to the card settings. change() loads the stored settings, has
 * carry_out() edit that copy, saves it, and only then publishes it as the current settings. The
 * edit can be refused by check_card(), for a card that is not in cards_, or by check_change(),
 * which compares plans before and after. A refusal returns before the save, so neither the store
 * nor the published settings see the edit. Forget also drops the card from the missing list in the
 * shared state.
 */
#include "app/usecase/card_changes.hpp"

#include <algorithm>
#include <expected>
#include <iterator>
#include <utility>
#include <vector>

#include "app/usecase/arrange_cards.hpp"

namespace velmarin::app {

namespace {

using domain::CardId;

void remove_all(std::vector<CardId>& ids, const CardId& id) {
    std::erase(ids, id);
}

}  // namespace

std::expected<void, ChangeError> ArrangeCards::check_card(const CardId& id) const {
    if (std::ranges::none_of(cards_, [&](const auto& card) { return card.id == id; })) {
        return std::unexpected(ChangeError::unknown_card(id));
    }
    return {};
}

std::expected<void, ChangeError> ArrangeCards::check_change(const domain::CardChoices& proposed,
                                                            bool confirm) const {
    // Only the step from some card in use to none needs confirming. If the published settings
    // already use no card, the change passes without confirm.
    const auto current = plan(settings_.current().value.choices);
    if (current.uses_a_card() && !plan(proposed).uses_a_card() && !confirm) {
        return std::unexpected(ChangeError::no_speech_card_left());
    }
    return {};
}

std::vector<CardId> ArrangeCards::move_up(const domain::CardChoices& choices,
                                          const CardId& id) const {
    std::vector<CardId> order;
    // The order is rebuilt from the planned assignments rather than taken from choices.order, so
    // every assigned card has a position to move from. Ids without an assignment drop out of the
    // order.
    for (const auto& assignment : plan(choices).assignments) {
        order.push_back(assignment.card.id);
    }
    const auto found = std::ranges::find(order, id);
    // With A, B, C planned, moving C up gives A, C, B. The first card, or one without an
    // assignment, leaves the planned order as it is; the first test also keeps std::prev from
    // stepping before begin().
    if (found != order.end() && found != order.begin()) {
        std::iter_swap(found, std::prev(found));
    }
    return order;
}

// Edits settings in place and may still return an error afterwards, so on failure the caller has
// to discard the object.
std::expected<void, ChangeError> ArrangeCards::carry_out(const CardChange& change,
                                                         domain::CardSettings& settings) {
    auto& choices = settings.choices;
    switch (change.kind) {
        case CardChange::Kind::Off:
            if (auto known = check_card(change.card); !known) {
                return known;
            }
            // Keeps an id from being listed twice when a card is turned off again.
            if (std::ranges::find(choices.off, change.card) == choices.off.end()) {
                choices.off.push_back(change.card);
            }
            return check_change(choices, change.confirm);
        case CardChange::Kind::On:
            if (auto known = check_card(change.card); !known) {
                return known;
            }
            remove_all(choices.off, change.card);
            return {};
        case CardChange::Kind::Up:
            if (auto known = check_card(change.card); !known) {
                return known;
            }
            choices.order = move_up(choices, change.card);
            return {};
        case CardChange::Kind::Forget: {
            // A forgotten card is usually one that has left the machine, so it is not checked.
            std::erase_if(settings.seen, [&](const auto& seen) { return seen.id == change.card; });
            remove_all(choices.off, change.card);
            remove_all(choices.order, change.card);
            return {};
        }
        case CardChange::Kind::Formatting:
            // Only this kind of choice names a card, so the others have no id to check.
            if (change.choice.kind() == domain::FormattingChoice::Kind::Card) {
                if (auto known = check_card(change.choice.card_id()); !known) {
                    return known;
                }
            }
            choices.formatting = change.choice;
            return check_change(choices, change.confirm);
    }
    return {};
}

std::expected<void, ChangeError> ArrangeCards::change(const CardChange& change) {
    if (auto fixed = settings_port_->fixed_by()) {
        return std::unexpected(ChangeError::fixed_at_start(std::move(*fixed)));
    }
    // Held from load to publish. Otherwise two changes could start from the same settings, and the
    // later save would drop the earlier edit.
    std::lock_guard one_at_a_time(change_lock_);
    auto settings = settings_port_->load();
    if (auto done = carry_out(change, settings); !done) {
        return done;
    }
    // Runs after carry_out(), so the rows are built from the edited choices and from a seen list
    // that a forgotten card has already left.
    settings.seen = card_rows(settings.choices, settings.seen);
    if (auto saved = settings_port_->save(settings); !saved) {
        return std::unexpected(ChangeError::store(std::move(saved.error())));
    }
    if (change.kind == CardChange::Kind::Forget) {
        // Only once the store has let go of it, so a refused save leaves the card reported.
        auto state = lock_or_recover(state_, "the card arrangement");
        std::erase_if(state->missing,
                      [&](const auto& missing) { return missing.id == change.card; });
    }
    // Comes last because it gives the settings away, and because current settings must not run
    // ahead of a save that failed.
    settings_.publish(std::move(settings));
    return {};
}

}  // namespace velmarin::app
