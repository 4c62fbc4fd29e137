#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "domain/cards.hpp"

namespace velmarin::app {

// Facts fixed when the server starts.
struct CardFacts {
    std::optional<std::uint64_t> lanes;            // --lanes: decodes at once per card
    std::uint64_t largest_speech_model_bytes = 0;  // 0 when the catalogue has no speech model
    bool formatting_available = false;             // an AI-formatting runtime exists
    bool processor_only = false;                   // --cpu
    bool cards_present = false;                    // the detected card list is not empty
};

// Memory a card needs beyond the largest speech model.
inline constexpr std::uint64_t kCardHeadroomBytes = 3ULL << 30;
// Lanes of a processor or default group when --lanes is absent.
inline constexpr std::uint64_t kDefaultLanes = 2;
// The layout pass takes a card of its own only when at least this many cards decode speech.
inline constexpr std::size_t kSpeechCardsForAutoFormatting = 2;

// What every card does: how many lanes of speech it decodes, whether it runs the layout pass, or
// why it does nothing. A pure function of the detected cards (in the runtime's order), the
// administrator's choices and the start-up facts.
domain::CardArrangement plan_cards(std::span<const domain::Card> cards,
                                   const domain::CardChoices& choices, const CardFacts& facts);

}  // namespace velmarin::app
