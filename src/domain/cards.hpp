#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmarin::domain {

// The identity of a compute card: 1 to 128 bytes of a-z, 0-9 and "-".
class CardId {
  public:
    static constexpr std::size_t kMaxBytes = 128;

    CardId() = default;
    // Checks the text; nothing when it is not a valid id.
    static std::optional<CardId> parse(std::string_view text);

    const std::string& text() const { return text_; }

    friend bool operator==(const CardId&, const CardId&) = default;
    friend std::strong_ordering operator<=>(const CardId& a, const CardId& b) {
        const int c = a.text_.compare(b.text_);
        return c < 0 ? std::strong_ordering::less
                     : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
    }

  private:
    friend CardId card_id(const std::optional<std::string>&, std::string_view, std::uint64_t);
    explicit CardId(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

inline const std::string& show_id(const CardId& id) {
    return id.text();
}

// The kind of a compute device, numbered as the speech runtime numbers its device types.
struct CardKind {
    enum class Code { Processor = 0, Graphics = 1, Integrated = 2, Accelerator = 3, Other = 4 };

    Code code = Code::Processor;
    std::int32_t raw = 0;  // the runtime's own type code, kept for Other

    static CardKind from_runtime(std::int32_t type);
    static CardKind processor() { return {Code::Processor, 0}; }
    static CardKind graphics() { return {Code::Graphics, 1}; }
    static CardKind integrated() { return {Code::Integrated, 2}; }
    static CardKind accelerator() { return {Code::Accelerator, 3}; }

    friend bool operator==(const CardKind&, const CardKind&) = default;
};

struct Card {
    CardId id;
    std::string name;
    std::string description;  // the name when the runtime gives no description
    CardKind kind;
    std::uint64_t total_bytes = 0;
    std::uint64_t ordinal = 0;  // earlier cards with the same description
    bool ambiguous = false;     // no bus id, and another card shares the description

    friend bool operator==(const Card&, const Card&) = default;
};

struct CardRole {
    enum class Kind {
        Speech,
        Formatting,
        Off,
        TooSmall,
        LeftOutIntegrated,
        ProcessorChosen,
        NotACard
    };

    Kind kind = Kind::NotACard;
    std::uint64_t lanes = 0;  // for Speech only

    static CardRole speech(std::uint64_t lanes) { return {Kind::Speech, lanes}; }
    static CardRole of(Kind kind) { return {kind, 0}; }

    friend bool operator==(const CardRole&, const CardRole&) = default;
};

// "Speech { lanes: 2 }", "Formatting", "TooSmall", ...
std::string debug(const CardRole& role);

struct CardAssignment {
    Card card;
    CardRole role;

    friend bool operator==(const CardAssignment&, const CardAssignment&) = default;
};

// Where a group of lanes decodes.
class LaneTarget {
  public:
    enum class Kind { Default, Processor, Card };

    static LaneTarget default_target() { return LaneTarget(Kind::Default, {}); }
    static LaneTarget processor() { return LaneTarget(Kind::Processor, {}); }
    static LaneTarget card(CardId id) { return LaneTarget(Kind::Card, std::move(id)); }

    Kind kind() const { return kind_; }
    bool is_card() const { return kind_ == Kind::Card; }
    const CardId& card_id() const { return card_; }  // empty unless a card

    friend bool operator==(const LaneTarget&, const LaneTarget&) = default;
    friend auto operator<=>(const LaneTarget&, const LaneTarget&) = default;

  private:
    LaneTarget(Kind kind, CardId card) : kind_(kind), card_(std::move(card)) {}
    Kind kind_ = Kind::Default;
    CardId card_;
};

// "default", "processor" or the card's id.
std::string to_string(const LaneTarget& target);

struct LaneGroup {
    LaneTarget target;
    std::uint64_t lanes = 1;

    friend bool operator==(const LaneGroup&, const LaneGroup&) = default;
};

struct CardArrangement {
    std::vector<CardAssignment> assignments;
    std::vector<LaneGroup> lane_groups;
    std::optional<Card> formatting_card;

    bool uses_a_card() const;

    friend bool operator==(const CardArrangement&, const CardArrangement&) = default;
};

// Where the administrator wants the layout pass to run.
class FormattingChoice {
  public:
    enum class Kind { Auto, Processor, Card };

    static FormattingChoice automatic() { return FormattingChoice(Kind::Auto, {}); }
    static FormattingChoice processor() { return FormattingChoice(Kind::Processor, {}); }
    static FormattingChoice card(CardId id) { return FormattingChoice(Kind::Card, std::move(id)); }

    // "auto" and "processor" exactly; anything else must be a valid card id.
    static std::optional<FormattingChoice> parse(std::string_view text);

    Kind kind() const { return kind_; }
    const CardId& card_id() const { return card_; }

    friend bool operator==(const FormattingChoice&, const FormattingChoice&) = default;

  private:
    FormattingChoice(Kind kind, CardId card) : kind_(kind), card_(std::move(card)) {}
    Kind kind_ = Kind::Auto;
    CardId card_;
};

// "auto", "processor" or the card's id.
std::string to_string(const FormattingChoice& choice);

struct CardChoices {
    std::vector<CardId> off;
    std::vector<CardId> order;
    FormattingChoice formatting = FormattingChoice::automatic();

    friend bool operator==(const CardChoices&, const CardChoices&) = default;
};

struct SeenCard {
    CardId id;
    std::string description;
    bool on = true;

    friend bool operator==(const SeenCard&, const SeenCard&) = default;
};

struct CardSettings {
    CardChoices choices;
    std::vector<SeenCard> seen;

    friend bool operator==(const CardSettings&, const CardSettings&) = default;
};

// What a speech engine reports of one of its devices.
struct DeviceInfo {
    std::string name;
    std::string description;
    std::optional<std::string> bus_id;  // PCI bus id
    CardKind kind;
    std::uint64_t index = 0;  // the device's place in the runtime's list
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;

    friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// ASCII letters lower-cased, digits kept, every run of anything else one "-", none at the ends.
std::string slug(std::string_view text);

// "pci-<slug of the bus id>", or "<slug of the description, or card>-<ordinal + 1>". Capped at
// 128 bytes so that every id it makes reads back: a longer one keeps a prefix and a short
// fingerprint of the whole, so different cards keep different ids.
CardId card_id(const std::optional<std::string>& bus_id, std::string_view description,
               std::uint64_t ordinal);

// The graphics and integrated devices, as cards, in the engine's order.
std::vector<Card> devices_to_cards(const std::vector<DeviceInfo>& devices);

}  // namespace velmarin::domain
