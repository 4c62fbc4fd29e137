/*
 * Derives text ids for compute cards and converts card types to and from text. devices_to_cards
 * keeps the graphics and integrated devices, numbers those that share a label, and hands bus id,
 * label and number to card_id. That function reduces its input with slug and keeps the result
 * within the id limit with fit. The ids built this way use just the characters CardId::parse
 * accepts, so they can be written out and read back.
 */
#include "domain/cards.hpp"

#include <algorithm>
#include <cstdio>

namespace velmarin::domain {

// Rejects rather than repairs: an upper-case letter, a space or a 129th byte gives nothing, and no
// folding to lower case happens here.
std::optional<CardId> CardId::parse(std::string_view text) {
    if (text.empty() || text.size() > kMaxBytes) {
        return std::nullopt;
    }
    for (char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
            return std::nullopt;
        }
    }
    return CardId(std::string(text));
}

CardKind CardKind::from_runtime(std::int32_t type) {
    switch (type) {
        case 0:
            return processor();
        case 1:
            return graphics();
        case 2:
            return integrated();
        case 3:
            return accelerator();
        // An unlisted code keeps its number: 7 becomes {Other, 7}, so two different unknown types
        // still compare unequal.
        default:
            return {Code::Other, type};
    }
}

std::string debug(const CardRole& role) {
    switch (role.kind) {
        case CardRole::Kind::Speech:
            return "Speech { lanes: " + std::to_string(role.lanes) + " }";
        case CardRole::Kind::Formatting:
            return "Formatting";
        case CardRole::Kind::Off:
            return "Off";
        case CardRole::Kind::TooSmall:
            return "TooSmall";
        case CardRole::Kind::LeftOutIntegrated:
            return "LeftOutIntegrated";
        case CardRole::Kind::ProcessorChosen:
            return "ProcessorChosen";
        case CardRole::Kind::NotACard:
            return "NotACard";
    }
    // Reached only when kind holds a value outside its enumerators. With no default case,
    // compilers can warn when a new kind is missing from the switch.
    return {};
}

std::string to_string(const LaneTarget& target) {
    switch (target.kind()) {
        case LaneTarget::Kind::Default:
            return "default";
        case LaneTarget::Kind::Processor:
            return "processor";
        case LaneTarget::Kind::Card:
            return target.card_id().text();
    }
    return {};
}

// Looks at the lane groups alone: with no groups, or with a card used just for formatting, the
// answer is false.
bool CardArrangement::uses_a_card() const {
    return std::any_of(lane_groups.begin(), lane_groups.end(),
                       [](const LaneGroup& group) { return group.target.is_card(); });
}

// The two words are tested first because both would also pass CardId::parse and be taken for card
// ids.
std::optional<FormattingChoice> FormattingChoice::parse(std::string_view text) {
    if (text == "auto") {
        return automatic();
    }
    if (text == "processor") {
        return processor();
    }
    if (auto id = CardId::parse(text)) {
        return card(std::move(*id));
    }
    return std::nullopt;
}

std::string to_string(const FormattingChoice& choice) {
    switch (choice.kind()) {
        case FormattingChoice::Kind::Auto:
            return "auto";
        case FormattingChoice::Kind::Processor:
            return "processor";
        case FormattingChoice::Kind::Card:
            return choice.card_id().text();
    }
    return {};
}

// Works in one pass, writing a dash only when the output does not already end in one: "Card (TM)
// 2" becomes "card-tm-2".
std::string slug(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out.push_back(static_cast<char>(c));
        } else if ((c & 0xC0) == 0x80) {
            // A continuation byte belongs to the character whose lead byte already wrote its "-".
        } else if (out.empty() || out.back() != '-') {
            out.push_back('-');
        }
    }
    const auto first = out.find_first_not_of('-');
    // Text without an ASCII letter or digit gives an empty slug, which card_id has to replace with
    // something else.
    if (first == std::string::npos) {
        return {};
    }
    const auto last = out.find_last_not_of('-');
    return out.substr(first, last - first + 1);
}

namespace {

std::string fingerprint(std::string_view text) {
    std::uint32_t hash = 2166136261U;  // FNV-1a
    // Bytes are read as unsigned; a negative char would be sign-extended and alter the upper bits
    // of the hash as well.
    for (unsigned char c : text) {
        hash = (hash ^ c) * 16777619U;
    }
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", hash);
    return buf;
}

// prefix + stem + suffix, with the stem cut so the whole fits in an id.
std::string fit(std::string_view prefix, const std::string& stem, std::string_view suffix) {
    if (prefix.size() + stem.size() + suffix.size() <= CardId::kMaxBytes) {
        return std::string(prefix) + stem + std::string(suffix);
    }
    // The mark hashes the whole stem, so stems that differ only past the cut normally still end
    // differently. It takes 9 bytes: with "pci-" and no suffix, 128 - 4 - 9 leaves 115 for the
    // stem.
    const std::string mark = "-" + fingerprint(stem);
    std::string cut =
        stem.substr(0, CardId::kMaxBytes - prefix.size() - mark.size() - suffix.size());
    // The mark brings its own dash, so a cut ending in one would double it.
    while (!cut.empty() && cut.back() == '-') {
        cut.pop_back();
    }
    return std::string(prefix) + cut + mark + std::string(suffix);
}

}  // namespace

CardId card_id(const std::optional<std::string>& bus_id, std::string_view description,
               std::uint64_t ordinal) {
    // The bus id is preferred because it does not depend on the order of the devices, as the
    // ordinal does. "0000:01:00.0" gives "pci-0000-01-00-0"; one that slugs to nothing falls
    // through to the description.
    if (bus_id) {
        const auto bus = slug(*bus_id);
        if (!bus.empty()) {
            return CardId(fit("pci-", bus, ""));
        }
    }
    auto stem = slug(description);
    if (stem.empty()) {
        stem = "card";
    }
    return CardId(fit("", stem, "-" + std::to_string(ordinal + 1)));
}

std::vector<Card> devices_to_cards(const std::vector<DeviceInfo>& devices) {
    // Both lists grow together, so the same index finds a device and its label. The pointers refer
    // into the caller's vector and are used only during this call.
    std::vector<const DeviceInfo*> list;
    std::vector<std::string> labels;
    for (const auto& device : devices) {
        if (device.kind.code == CardKind::Code::Graphics ||
            device.kind.code == CardKind::Code::Integrated) {
            list.push_back(&device);
            labels.push_back(device.description.empty() ? device.name : device.description);
        }
    }
    std::vector<Card> cards;
    cards.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& device = *list[i];
        // Counts equal labels before this one: for labels A, B, A the ordinals are 0, 0, 1, and
        // without bus ids the card ids are "a-1", "b-1", "a-2".
        const auto ordinal =
            static_cast<std::uint64_t>(std::count(labels.begin(), labels.begin() + i, labels[i]));
        const auto same = std::count(labels.begin(), labels.end(), labels[i]);
        Card card;
        card.id = card_id(device.bus_id, labels[i], ordinal);
        card.name = device.name;
        card.description = labels[i];
        card.kind = device.kind;
        card.total_bytes = device.total_bytes;
        card.ordinal = ordinal;
        card.ambiguous = !device.bus_id.has_value() && same > 1;
        cards.push_back(std::move(card));
    }
    return cards;
}

}  // namespace velmarin::domain
