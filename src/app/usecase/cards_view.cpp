/*
 * Builds the administrator's report on the cards by joining the current settings, the scheduler's
 * load and the last arrangement kept in the shared state. view() copies that state under its lock,
 * then matches failures and lane groups to each assigned card by lane target, and new cards by id.
 */
#include <algorithm>

#include "app/usecase/arrange_cards.hpp"
#include "app/usecase/card_texts.hpp"

namespace velmarin::app {

namespace {

using domain::LaneTarget;

// The result points into load, so it is valid only while that object lives. Null means the
// scheduler has no group for the target.
const CardLoad* group_of(const SchedulerLoad& load, const LaneTarget& target) {
    const auto found =
        std::ranges::find_if(load.cards, [&](const auto& group) { return group.target == target; });
    return found == load.cards.end() ? nullptr : &*found;
}

}  // namespace

// Never waits: a view taken during an application shows the previous arrangement with the
// scheduler's present groups.
CardsView ArrangeCards::view() const {
    const auto settings = settings_.current().value;
    const auto load = lane_control_->load();
    std::optional<domain::CardArrangement> arrangement;
    std::vector<TargetFailure> failures;
    std::vector<MissingCard> missing;
    std::vector<domain::CardId> new_cards;
    {
        // All four are copied under one lock, so they belong together, and the lock is released
        // before any planning.
        auto state = lock_or_recover(state_, "the card arrangement");
        arrangement = state->arrangement;
        failures = state->failures;
        missing = state->missing;
        new_cards = state->new_cards;
    }
    // Until an arrangement has been stored, the plan for the current settings stands in for it.
    if (!arrangement) {
        arrangement = plan(settings.choices);
    }

    CardsView view;
    for (const auto& assignment : arrangement->assignments) {
        const auto target = LaneTarget::card(assignment.card.id);
        CardView card{.role = assignment.role, .card = assignment.card};
        const auto failure = std::ranges::find_if(
            failures, [&](const auto& failure) { return failure.target == target; });
        if (failure != failures.end()) {
            card.failure = failure->text;
        }
        // A card without a group keeps the defaults, 0 running and not draining. A group that is
        // present but no longer on marks its card as draining.
        if (const auto* group = group_of(load, target)) {
            card.running = group->running;
            card.draining = !group->on;
        }
        card.is_new = std::ranges::find(new_cards, assignment.card.id) != new_cards.end();
        view.cards.push_back(std::move(card));
    }
    const auto* processor = group_of(load, LaneTarget::processor());
    // The default group is reported only when there is no processor group; with neither,
    // view.processor stays empty.
    if (processor == nullptr) {
        processor = group_of(load, LaneTarget::default_target());
    }
    if (processor != nullptr) {
        view.processor = ProcessorLanes{processor->lanes, processor->running};
    }
    view.formatting = settings.choices.formatting;
    view.formatting_card = arrangement->formatting_card;
    view.warning = layout_pass_warning(settings.choices, *arrangement);
    view.missing = std::move(missing);
    view.fixed_by = settings_port_->fixed_by();
    view.formatting_available = facts_.formatting_available;
    return view;
}

}  // namespace velmarin::app
