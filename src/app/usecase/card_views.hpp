#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/cards.hpp"

namespace velmarin::app {

// A lane target whose speech models did not load at the last application, and the reason shown.
struct TargetFailure {
    domain::LaneTarget target;
    std::string text;

    friend bool operator==(const TargetFailure&, const TargetFailure&) = default;
};

// A card that was switched on when the server last ran and is not in this machine now.
struct MissingCard {
    domain::CardId id;
    std::string description;

    friend bool operator==(const MissingCard&, const MissingCard&) = default;
};

// What the server reports about one card.
struct CardView {
    domain::CardRole role;
    domain::Card card;
    std::optional<std::string> failure;
    std::uint64_t running = 0;
    bool draining = false;  // its lanes were taken away and decodes still run on it
    bool is_new = false;    // met for the first time at this start

    friend bool operator==(const CardView&, const CardView&) = default;
};

// The lanes and running decodes of the processor's (or the default) lane group.
struct ProcessorLanes {
    std::uint64_t lanes = 0;
    std::uint64_t running = 0;

    friend bool operator==(const ProcessorLanes&, const ProcessorLanes&) = default;
};

struct CardsView {
    std::vector<CardView> cards;  // in arrangement order
    std::optional<ProcessorLanes> processor;
    domain::FormattingChoice formatting = domain::FormattingChoice::automatic();
    std::optional<domain::Card> formatting_card;
    std::optional<std::string> warning;
    std::vector<MissingCard> missing;
    std::optional<std::string> fixed_by;
    bool formatting_available = false;
};

}  // namespace velmarin::app
