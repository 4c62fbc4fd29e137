/*
 * Turns the detected cards, the administrator's choices and the start-up facts into one
 * arrangement. Cards are put in order, each gets a role, one speech card may then be handed to
 * formatting, and only after that are lane groups built from the cards still decoding speech.
 * Building the groups earlier would leave speech lanes on the formatting card. When the processor
 * is forced or no cards are present, planning ends early with a single group.
 */
#include "app/card_planner.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace velmarin::app {

namespace {

using domain::Card;
using domain::CardAssignment;
using domain::CardId;
using domain::CardKind;
using domain::CardRole;
using domain::LaneGroup;
using domain::LaneTarget;

constexpr std::uint64_t kLaneUnitShift = 30;  // one more lane per whole GiB of spare memory
constexpr std::uint64_t k16GiB = 16ULL << 30;
constexpr std::uint64_t k24GiB = 24ULL << 30;

bool contains(const std::vector<CardId>& ids, const CardId& id) {
    return std::ranges::find(ids, id) != ids.end();
}

// The choices' order first (each named card once, names of absent cards skipped), then every
// other card in detection order.
std::vector<Card> cards_in_order(std::span<const Card> cards, const std::vector<CardId>& order) {
    std::vector<Card> ordered;
    std::vector<CardId> placed;
    for (const CardId& id : order) {
        if (contains(placed, id)) {
            continue;
        }
        const auto found = std::ranges::find(cards, id, &Card::id);
        if (found != cards.end()) {
            ordered.push_back(*found);
            placed.push_back(id);
        }
    }
    for (const Card& card : cards) {
        // Also drops a detected card whose id was already placed, so ids in the result are unique
        // and later lookups by id find one card.
        if (!contains(placed, card.id)) {
            ordered.push_back(card);
            placed.push_back(card.id);
        }
    }
    return ordered;
}

CardRole measure(std::uint64_t total_bytes, std::uint64_t need) {
    if (total_bytes < need) {
        return CardRole::of(CardRole::Kind::TooSmall);
    }
    // The check above keeps this subtraction from wrapping. A card of exactly the needed size gets
    // one lane. With a 2 GiB model the need is 5 GiB, so an 8 GiB card has 3 GiB spare, which
    // gives 4 lanes, cut to 2 by the cap.
    const std::uint64_t spare_lanes = ((total_bytes - need) >> kLaneUnitShift) + 1;
    const std::uint64_t cap = total_bytes >= k24GiB ? 4 : total_bytes >= k16GiB ? 3 : 2;
    return CardRole::speech(std::min(spare_lanes, cap));
}

CardRole role_of(const Card& card, bool graphics_present, const domain::CardChoices& choices,
                 const CardFacts& facts, std::uint64_t need) {
    // Tested before anything else, so a card switched off stays off whatever its kind or a fixed
    // lane count would give it.
    if (contains(choices.off, card.id)) {
        return CardRole::of(CardRole::Kind::Off);
    }
    switch (card.kind.code) {
        case CardKind::Code::Integrated:
            if (graphics_present) {
                return CardRole::of(CardRole::Kind::LeftOutIntegrated);
            }
            break;
        case CardKind::Code::Graphics:
            break;
        default:
            return CardRole::of(CardRole::Kind::NotACard);
    }
    // A fixed lane count skips the memory measure, so even a card smaller than the need decodes
    // speech. Zero is raised to one lane.
    if (facts.lanes) {
        return CardRole::speech(std::max<std::uint64_t>(*facts.lanes, 1));
    }
    return measure(card.total_bytes, need);
}

std::optional<CardId> formatting_card_id(const std::vector<CardAssignment>& assignments,
                                         const domain::FormattingChoice& choice) {
    std::vector<CardId> speech;
    for (const auto& assignment : assignments) {
        if (assignment.role.kind == CardRole::Kind::Speech) {
            speech.push_back(assignment.card.id);
        }
    }
    switch (choice.kind()) {
        case domain::FormattingChoice::Kind::Auto:
            if (speech.size() >= kSpeechCardsForAutoFormatting) {
                // The last speech card in order is taken, so the cards the administrator put first
                // keep decoding. With A, B and C all on speech, C formats.
                return speech.back();
            }
            return std::nullopt;
        case domain::FormattingChoice::Kind::Card:
            // A named card counts only if it holds the speech role; one that is off, too small or
            // absent gives no formatting card. Unlike the automatic choice, this can take the only
            // speech card.
            if (contains(speech, choice.card_id())) {
                return choice.card_id();
            }
            return std::nullopt;
        case domain::FormattingChoice::Kind::Processor:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

domain::CardArrangement plan_cards(std::span<const Card> cards, const domain::CardChoices& choices,
                                   const CardFacts& facts) {
    const std::uint64_t default_lanes =
        facts.lanes ? std::max<std::uint64_t>(*facts.lanes, 1) : kDefaultLanes;
    // Saturates, so that an absurd model size makes every card too small rather than wrapping.
    const std::uint64_t need =
        facts.largest_speech_model_bytes >
                std::numeric_limits<std::uint64_t>::max() - kCardHeadroomBytes
            ? std::numeric_limits<std::uint64_t>::max()
            : facts.largest_speech_model_bytes + kCardHeadroomBytes;
    const std::vector<Card> ordered = cards_in_order(cards, choices.order);

    domain::CardArrangement arrangement;
    if (facts.processor_only) {
        for (const Card& card : ordered) {
            arrangement.assignments.push_back(
                {card, CardRole::of(CardRole::Kind::ProcessorChosen)});
        }
        arrangement.lane_groups.push_back({LaneTarget::processor(), default_lanes});
        return arrangement;
    }
    if (!facts.cards_present) {
        arrangement.lane_groups.push_back({LaneTarget::default_target(), default_lanes});
        return arrangement;
    }

    // Looks at kinds alone, before roles exist, so a graphics card that is switched off or too
    // small still causes integrated ones to be left out.
    const bool graphics_present = std::ranges::any_of(
        ordered, [](const Card& card) { return card.kind.code == CardKind::Code::Graphics; });
    for (const Card& card : ordered) {
        arrangement.assignments.push_back(
            {card, role_of(card, graphics_present, choices, facts, need)});
    }

    std::optional<CardId> chosen;
    if (facts.formatting_available) {
        chosen = formatting_card_id(arrangement.assignments, choices.formatting);
    }
    if (chosen) {
        for (auto& assignment : arrangement.assignments) {
            if (assignment.card.id == *chosen) {
                assignment.role = CardRole::of(CardRole::Kind::Formatting);
            }
        }
    }

    for (const auto& assignment : arrangement.assignments) {
        if (assignment.role.kind == CardRole::Kind::Speech) {
            arrangement.lane_groups.push_back(
                {LaneTarget::card(assignment.card.id), assignment.role.lanes});
        }
    }
    // Reached when no card kept the speech role, for example when the only one was given to
    // formatting. Speech then falls back to the processor, so the arrangement always has a lane
    // group.
    if (arrangement.lane_groups.empty()) {
        arrangement.lane_groups.push_back({LaneTarget::processor(), default_lanes});
    }

    if (chosen) {
        // The search cannot miss, because the chosen id was taken from these same assignments.
        const auto formatting = std::ranges::find(
            arrangement.assignments, *chosen, [](const CardAssignment& a) { return a.card.id; });
        arrangement.formatting_card = formatting->card;
    }
    return arrangement;
}

}  // namespace velmarin::app
