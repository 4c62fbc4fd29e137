/*
 * Turns the card settings into a running arrangement and keeps it in step with them. start()
 * compares the stored list of seen cards with the cards present, publishes the settings through
 * settings_ and applies them once; run() then waits on settings_ and applies again when a newer
 * value is there. apply() plans the next arrangement, compares it with the one recorded in state_,
 * and moves lanes, speech models and the layout pass over in a fixed order. It reads and records
 * that arrangement under two separate locks, so two applications must not overlap.
 */
#include "app/usecase/arrange_cards.hpp"

#include <algorithm>
#include <utility>

#include "app/usecase/card_texts.hpp"
#include "domain/log.hpp"

namespace velmarin::app {

namespace {

namespace log = domain::log;
using domain::CardArrangement;
using domain::CardId;
using domain::LaneTarget;

constexpr std::string_view kTarget = "velmarin_app::usecase::arrange_cards";
constexpr std::string_view kLock = "the card arrangement";

bool contains(const std::vector<CardId>& ids, const CardId& id) {
    return std::ranges::find(ids, id) != ids.end();
}

bool has_target(const std::vector<domain::LaneGroup>& groups, const LaneTarget& target) {
    return std::ranges::any_of(groups, [&](const auto& g) { return g.target == target; });
}

std::vector<LaneTarget> targets_of(const std::vector<domain::LaneGroup>& groups) {
    std::vector<LaneTarget> targets;
    for (const auto& group : groups) {
        targets.push_back(group.target);
    }
    return targets;
}

// The targets of the old arrangement's lane groups that the new one no longer has.
std::vector<LaneTarget> taken_out(const std::optional<CardArrangement>& previous,
                                  const CardArrangement& next) {
    std::vector<LaneTarget> targets;
    // Before the first recorded application there is nothing to compare with, so nothing is
    // drained or unloaded.
    if (!previous) {
        return targets;
    }
    for (const auto& group : previous->lane_groups) {
        // Groups are matched by target alone, so one that changed in other ways stays loaded and
        // is not drained.
        if (!has_target(next.lane_groups, group.target)) {
            targets.push_back(group.target);
        }
    }
    return targets;
}

}  // namespace

// registry_ is declared before cards_, so cards_ is filled through the member once the parameter
// has been moved from. The list is read once and then const.
ArrangeCards::ArrangeCards(std::shared_ptr<EngineRegistry> registry,
                           std::shared_ptr<LaneControl> lane_control,
                           std::shared_ptr<InstructRuntime> formatter,
                           std::shared_ptr<CardSettingsPort> settings_port, CardFacts facts)
    : facts_(std::move(facts)),
      registry_(std::move(registry)),
      cards_(registry_->cards()),
      lane_control_(std::move(lane_control)),
      formatter_(std::move(formatter)),
      settings_port_(std::move(settings_port)),
      settings_(domain::CardSettings{}) {}

std::shared_ptr<ArrangeCards> ArrangeCards::create(std::shared_ptr<EngineRegistry> registry,
                                                   std::shared_ptr<LaneControl> lane_control,
                                                   std::shared_ptr<InstructRuntime> formatter,
                                                   std::shared_ptr<CardSettingsPort> settings_port,
                                                   CardFacts facts) {
    return std::make_shared<ArrangeCards>(std::move(registry), std::move(lane_control),
                                          std::move(formatter), std::move(settings_port),
                                          std::move(facts));
}

CardArrangement ArrangeCards::plan(const domain::CardChoices& choices) const {
    return plan_cards(cards_, choices, facts_);
}

// Present cards come first, in the order of cards_, then remembered ones that are absent. With A
// and B present, B switched off, and A and C remembered as on, the rows are A on, B off, C on. An
// absent card remembered as off stays off, whatever the choices say now.
std::vector<domain::SeenCard> ArrangeCards::card_rows(
    const domain::CardChoices& choices, const std::vector<domain::SeenCard>& previous) const {
    std::vector<domain::SeenCard> rows;
    const auto listed = [&](const CardId& id) {
        return std::ranges::any_of(rows, [&](const auto& row) { return row.id == id; });
    };
    for (const auto& card : cards_) {
        rows.push_back({card.id, card.description, !contains(choices.off, card.id)});
    }
    for (const auto& entry : previous) {
        if (!listed(entry.id)) {
            rows.push_back(
                {entry.id, entry.description, entry.on && !contains(choices.off, entry.id)});
        }
    }
    return rows;
}

void ArrangeCards::start() {
    auto settings = settings_port_->load();

    // This comparison needs the list as loaded: after card_rows() below has replaced it, every
    // present card is in it and none would count as new.
    std::vector<CardId> new_cards;
    for (const auto& card : cards_) {
        const bool met = std::ranges::any_of(settings.seen,
                                             [&](const auto& seen) { return seen.id == card.id; });
        if (!met) {
            new_cards.push_back(card.id);
        }
    }
    std::vector<MissingCard> missing;
    for (const auto& seen : settings.seen) {
        const bool here =
            std::ranges::any_of(cards_, [&](const auto& card) { return card.id == seen.id; });
        if (seen.on && !here) {
            missing.push_back({seen.id, seen.description});
        }
    }
    {
        auto state = lock_or_recover(state_, kLock);
        state->missing = std::move(missing);
        state->new_cards = std::move(new_cards);
    }

    settings.seen = card_rows(settings.choices, settings.seen);
    // A failed save does not stop the start; the settings in memory are still published and
    // applied.
    if (auto saved = settings_port_->save(settings); !saved) {
        log::debug(kTarget, "the card settings were not written back", {{"error", saved.error()}});
    }
    settings_.publish(settings);
    apply(settings);
}

void ArrangeCards::run(std::stop_token stop) {
    // This is at first the value start() published, so it is applied a second time; with an
    // unchanged plan taken_out() then finds nothing to unload.
    auto latest = settings_.current();
    while (!stop.stop_requested()) {
        apply(latest.value, stop);
        // Several changes during that application come back as one, with the latest value.
        auto next = settings_.changed(latest.version, stop);
        if (!next) {
            return;
        }
        // The version travels with the value so that no change is missed: if 2 and 3 are published
        // while 1 is applied, changed(1) answers at once with 3, and the next wait is for a
        // version past 3.
        latest = std::move(*next);
    }
}

std::vector<TargetFailure> ArrangeCards::load_targets(const CardArrangement& next) {
    std::vector<TargetFailure> failures;
    for (const auto& failure : registry_->load(targets_of(next.lane_groups))) {
        log::warn(kTarget, "this card is not taking work",
                  {{"on", domain::to_string(failure.target)},
                   {"error", domain::to_string(failure.error)}});
        failures.push_back({failure.target, card_failure_text(failure.error)});
    }
    return failures;
}

// The order keeps a card's memory free before it is used for something else: a card that stops
// running the layout pass gives it up before a speech model is loaded onto it, and a card that
// stops decoding is drained and unloaded before the layout pass moves onto it.
void ArrangeCards::apply(const domain::CardSettings& settings, std::stop_token stop) {
    auto next = plan(settings.choices);
    // A copy, so the lock is not held through the slow loading and draining below.
    const auto previous = lock_or_recover(state_, kLock)->arrangement;
    const auto leaving = taken_out(previous, next);

    if (previous && previous->formatting_card &&
        has_target(next.lane_groups, LaneTarget::card(previous->formatting_card->id))) {
        place_layout_pass(std::nullopt);
    }

    auto failures = load_targets(next);
    // A target that failed to load gets no lanes: of three groups with one failure, two are handed
    // on.
    std::vector<domain::LaneGroup> working;
    for (const auto& group : next.lane_groups) {
        const bool failed = std::ranges::any_of(
            failures, [&](const auto& failure) { return failure.target == group.target; });
        if (!failed) {
            working.push_back(group);
        }
    }
    // The new lanes are set before the drain below, so the leaving targets are no longer among
    // them while their last decodes finish.
    lane_control_->set_lanes(std::move(working));

    for (const auto& target : leaving) {
        lane_control_->drained(target, stop);
        // Tested after the wait and before the unload. On this way out state_ keeps the previous
        // arrangement and failures.
        if (stop.stop_requested()) {
            return;  // decodes may still run there, so nothing is unloaded
        }
        registry_->unload(target);
    }
    place_layout_pass(next.formatting_card);

    // The whole plan is recorded, failed targets included, so a later application that drops such
    // a target drains and unloads it too. Both fields change under one lock.
    auto state = lock_or_recover(state_, kLock);
    state->arrangement = std::move(next);
    state->failures = std::move(failures);
}

void ArrangeCards::place_layout_pass(std::optional<domain::Card> card) {
    if (!facts_.formatting_available) {
        return;
    }
    // A failed placement is only logged: it does not reach the failures that current() answers,
    // and apply() carries on.
    if (auto placed = formatter_->place(std::move(card)); !placed) {
        log::warn(kTarget, "the layout pass stays where it is",
                  {{"error", domain::to_string(placed.error())}});
    }
}

std::vector<MissingCard> ArrangeCards::missing() const {
    return lock_or_recover(state_, kLock)->missing;
}

// While an application is under way this still answers the failures of the one before.
std::vector<TargetFailure> ArrangeCards::current() const {
    return lock_or_recover(state_, kLock)->failures;
}

}  // namespace velmarin::app
