#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "app/card_planner.hpp"
#include "app/port/admission.hpp"
#include "app/port/asr.hpp"
#include "app/port/cards.hpp"
#include "app/port/llm.hpp"
#include "app/registry.hpp"
#include "app/sync/named_lock.hpp"
#include "app/sync/watch.hpp"
#include "app/usecase/card_changes.hpp"
#include "app/usecase/card_views.hpp"
#include "domain/cards.hpp"

namespace velmarin::app {

// Owns the card arrangement of the running server: plans it from the administrator's card
// settings, puts it into effect on the speech engines, the scheduler's lanes and the formatting
// runtime, follows every change of the settings, and reports every card.
class ArrangeCards {
  public:
    ArrangeCards(std::shared_ptr<EngineRegistry> registry,
                 std::shared_ptr<LaneControl> lane_control,
                 std::shared_ptr<InstructRuntime> formatter,
                 std::shared_ptr<CardSettingsPort> settings_port, CardFacts facts);

    static std::shared_ptr<ArrangeCards> create(std::shared_ptr<EngineRegistry> registry,
                                                std::shared_ptr<LaneControl> lane_control,
                                                std::shared_ptr<InstructRuntime> formatter,
                                                std::shared_ptr<CardSettingsPort> settings_port,
                                                CardFacts facts);

    ArrangeCards(const ArrangeCards&) = delete;
    ArrangeCards& operator=(const ArrangeCards&) = delete;

    domain::CardArrangement plan(const domain::CardChoices& choices) const;

    // Notes the new and the missing cards, writes the seen list back, publishes the settings
    // and applies them once. Run once, before serving.
    void start();

    // The follow loop: applies the current settings, then again after every change, until the
    // stop is asked for or the settings have no writer any more. Changes published during an
    // application are applied once, after it, with the latest value.
    void run(std::stop_token stop);

    // One application of the settings. Never fails: what fails is logged and recorded. A stop
    // asked for while a card drains abandons the rest: the server is going down.
    void apply(const domain::CardSettings& settings, std::stop_token stop = {});

    // Moves the layout pass to the card, or to the processor when none is given.
    void place_layout_pass(std::optional<domain::Card> card);

    std::vector<domain::SeenCard> card_rows(const domain::CardChoices& choices,
                                            const std::vector<domain::SeenCard>& previous) const;

    CardsView view() const;
    std::vector<MissingCard> missing() const;
    // The targets that did not take the speech model at the last application.
    std::vector<TargetFailure> current() const;

    // Administrator changes: saved and published; the follow loop applies them.
    std::expected<void, ChangeError> change(const CardChange& change);
    std::expected<void, ChangeError> check_card(const domain::CardId& id) const;
    std::expected<void, ChangeError> check_change(const domain::CardChoices& proposed,
                                                  bool confirm) const;
    std::vector<domain::CardId> move_up(const domain::CardChoices& choices,
                                        const domain::CardId& id) const;

  private:
    struct ArrangeState {
        std::vector<TargetFailure> failures;
        std::vector<MissingCard> missing;
        std::vector<domain::CardId> new_cards;
        std::optional<domain::CardArrangement> arrangement;
    };

    std::expected<void, ChangeError> carry_out(const CardChange& change,
                                               domain::CardSettings& settings);
    std::vector<TargetFailure> load_targets(const domain::CardArrangement& next);

    const CardFacts facts_;
    const std::shared_ptr<EngineRegistry> registry_;
    const std::vector<domain::Card> cards_;
    const std::shared_ptr<LaneControl> lane_control_;
    const std::shared_ptr<InstructRuntime> formatter_;
    const std::shared_ptr<CardSettingsPort> settings_port_;
    Watch<domain::CardSettings> settings_;
    std::mutex change_lock_;  // one administrator change at a time, from load to publication
    mutable Guarded<ArrangeState> state_;
};

}  // namespace velmarin::app
