/*
 * Checks how plan_cards shares a machine's cards between speech lanes and formatting, by running a
 * table of small machines through it. Each case gives the cards, the user's choices and the facts
 * about the machine, together with the whole arrangement expected from them. Two tests run on
 * every case: one compares the result with the expected values, the other checks rules that must
 * hold whatever the case expects. The helpers start from one common machine and change a single
 * thing, so a case shows only what matters to it.
 */
#include "app/card_planner.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using velmarin::app::CardFacts;
using velmarin::app::plan_cards;
using velmarin::domain::Card;
using velmarin::domain::CardArrangement;
using velmarin::domain::CardChoices;
using velmarin::domain::CardId;
using velmarin::domain::CardKind;
using velmarin::domain::CardRole;
using velmarin::domain::FormattingChoice;
using velmarin::domain::LaneGroup;
using velmarin::domain::LaneTarget;

// Unsigned and 64 bits wide, so products such as 48 * kGiB and limits such as 6 * kGiB - 1 are
// exact.
constexpr std::uint64_t kGiB = 1ULL << 30;

// Dereferences the parse result without a check, so the names used in the cases must be valid card
// ids.
CardId id(const std::string& text) {
    return *CardId::parse(text);
}

// One name serves as id, name and description, which lets a case refer to a card by a short text.
// Names must differ within a case, because the tests look cards up by id. Ordinal and ambiguity
// stay fixed, as no case here varies them.
Card card(const std::string& name, std::uint64_t total_bytes,
          CardKind kind = CardKind::graphics()) {
    return Card{.id = id(name),
                .name = name,
                .description = name,
                .kind = kind,
                .total_bytes = total_bytes,
                .ordinal = 0,
                .ambiguous = false};
}

// The only role here that carries a lane count. The same count must appear again in the card's
// lane group.
CardRole speech(std::uint64_t lanes) {
    return CardRole::speech(lanes);
}
// Under the automatic choice this goes to the last speech card in arrangement order, and only if
// there are at least two: with a and b it is b, but with the order {"b"} it is a. A card named by
// the user takes it even as the only speech card.
const CardRole kFormatting = CardRole::of(CardRole::Kind::Formatting);
// Set by the off list. It wins over being left out as integrated graphics, as
// integrated_in_the_off_list_is_off shows, but gives way to ProcessorChosen under --cpu.
const CardRole kOff = CardRole::of(CardRole::Kind::Off);
// Expected when the memory is below the largest model plus the headroom, even by one byte: 6 GiB -
// 1 is too small where 6 GiB gives one lane. Lanes given by the user skip this check.
const CardRole kTooSmall = CardRole::of(CardRole::Kind::TooSmall);
// Expected for integrated graphics whenever the machine also has a graphics card, even one that is
// off or too small. Speech then goes to the processor, not to the integrated graphics. Alone,
// integrated graphics is measured like any other card.
const CardRole kLeftOut = CardRole::of(CardRole::Kind::LeftOutIntegrated);
// Under --cpu each card gets this role, whether it was switched off or named for formatting.
const CardRole kProcessorChosen = CardRole::of(CardRole::Kind::ProcessorChosen);
// For accelerators and processors in the card list. Neither their size nor given lanes turns them
// into speech cards: 80 GiB and --lanes 2 still leave two lanes on the processor.
const CardRole kNotACard = CardRole::of(CardRole::Kind::NotACard);

LaneGroup on_card(const std::string& name, std::uint64_t lanes) {
    return {LaneTarget::card(id(name)), lanes};
}
// The fallback when cards were found but none does speech, and under --cpu. It has two lanes
// unless the user gives a number.
LaneGroup on_processor(std::uint64_t lanes) {
    return {LaneTarget::processor(), lanes};
}
// Used when the machine has no card at all. It is a different target from the processor, so mixing
// the two up fails the comparison.
LaneGroup on_default(std::uint64_t lanes) {
    return {LaneTarget::default_target(), lanes};
}

// The examples' machine: the largest speech model is 3 GiB (so a card needs 6 GiB), no --lanes,
// no --cpu, and a formatting runtime present.
CardFacts facts() {
    // With these facts a card gets one lane at 6 GiB and one more for each whole spare GiB, up to
    // a cap by size: two below 16 GiB, three below 24 GiB, four from there on. So 6.5 GiB gives 1,
    // 7 GiB gives 2, and 8 GiB would give 3 but is capped at 2.
    return CardFacts{.lanes = std::nullopt,
                     .largest_speech_model_bytes = 3 * kGiB,
                     .formatting_available = true,
                     .processor_only = false,
                     .cards_present = true};
}
// A given number replaces both the measurement and the cap: a 4 GiB card gets the 3 lanes asked
// for, and an 8 GiB card gets 7. Zero counts as one, on a card as well as in the fallback group.
CardFacts with_lanes(std::uint64_t lanes) {
    auto f = facts();
    f.lanes = lanes;
    return f;
}
// Leaves cards_present true, so even an empty card list must give the processor group and not the
// default target. The given lanes apply to that group: 5 gives 5, and 0 gives 1.
CardFacts cpu(std::optional<std::uint64_t> lanes = std::nullopt) {
    auto f = facts();
    f.processor_only = true;
    f.lanes = lanes;
    return f;
}
// Without the runtime no card may be kept for formatting, neither automatically nor by name, and
// the cards stay with speech.
CardFacts no_formatting() {
    auto f = facts();
    f.formatting_available = false;
    return f;
}
// cards_present is a fact of its own, separate from the card list; the cases that use this pass an
// empty list as well.
CardFacts no_cards(std::optional<std::uint64_t> lanes = std::nullopt) {
    auto f = facts();
    f.cards_present = false;
    f.lanes = lanes;
    return f;
}
// Moves the memory a card needs. Size 0 leaves just the 3 GiB headroom, so a 3 GiB card gets one
// lane. With UINT64_MAX - kGiB, adding the headroom in 64 bits would wrap round to 2 GiB - 1 and a
// 48 GiB card would seem large enough; the case expects it to be too small.
CardFacts largest_model(std::uint64_t bytes) {
    auto f = facts();
    f.largest_speech_model_bytes = bytes;
    return f;
}

// Names in the order may be absent from the machine or appear twice. The cases expect absent ones
// to be skipped, a repeated one to count at its first place, and unnamed cards to follow in their
// listed order: {"zz", "c"} over a, b, c gives c, a, b.
CardChoices choose(FormattingChoice formatting, std::vector<std::string> order = {},
                   std::vector<std::string> off = {}) {
    CardChoices choices;
    for (const auto& name : order) {
        choices.order.push_back(id(name));
    }
    for (const auto& name : off) {
        choices.off.push_back(id(name));
    }
    choices.formatting = std::move(formatting);
    return choices;
}
// Relies on a fresh CardChoices meaning automatic formatting, with no order and nothing switched
// off; two_cards_auto_the_last_formats depends on it.
CardChoices defaults() {
    return {};
}

// One row of the table. The fields are filled by position in the list below, so a new field or a
// changed order touches every row.
struct Case {
    std::string name;
    std::vector<Card> cards;
    CardChoices choices;
    CardFacts facts;
    // Cards left without lanes are listed too, each with the reason, so a card dropped from the
    // arrangement fails the comparison.
    std::vector<std::pair<std::string, CardRole>> roles;  // in arrangement order
    std::vector<LaneGroup> groups;
    // Empty means that no card may be kept for formatting, which is checked as strictly as a named
    // one.
    std::optional<std::string> formatting_card;
};

// GoogleTest finds this by argument type and prints the case's name in failures, where it could
// otherwise dump the object's bytes.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class PlanCards : public ::testing::TestWithParam<Case> {};

TEST_P(PlanCards, GivesTheArrangement) {
    const Case& c = GetParam();
    const CardArrangement plan = plan_cards(c.cards, c.choices, c.facts);

    // Reduced to id and role, the part of an assignment that a case spells out. Comparing the
    // lists as a whole also checks their order and length.
    std::vector<std::pair<std::string, CardRole>> roles;
    for (const auto& assignment : plan.assignments) {
        roles.emplace_back(assignment.card.id.text(), assignment.role);
    }
    EXPECT_EQ(roles, c.roles);
    EXPECT_EQ(plan.lane_groups, c.groups);
    // An assertion and not an expectation: if only one side had a card, the lines below would read
    // an empty optional.
    ASSERT_EQ(plan.formatting_card.has_value(), c.formatting_card.has_value());
    if (c.formatting_card) {
        EXPECT_EQ(plan.formatting_card->id.text(), *c.formatting_card);
        // The size must be that of the card passed in. The search result is used without a check,
        // so the expected card has to be among the case's own cards.
        EXPECT_EQ(plan.formatting_card->total_bytes,
                  std::ranges::find(c.cards, id(*c.formatting_card), &Card::id)->total_bytes);
    }
}

// Uses only the input of each case and not its expected values, so a mistake in a row's
// expectations cannot hide a broken rule.
TEST_P(PlanCards, KeepsItsInvariants) {
    const Case& c = GetParam();
    const CardArrangement plan = plan_cards(c.cards, c.choices, c.facts);

    std::vector<LaneGroup> speech_groups;
    for (const auto& assignment : plan.assignments) {
        if (assignment.role.kind == CardRole::Kind::Speech) {
            EXPECT_GE(assignment.role.lanes, 1U);
            // Rebuilds the groups from the assignments, in their order. Equality below then means
            // one group per speech card, with the same lanes and sequence, and no fallback group
            // beside them.
            speech_groups.push_back({LaneTarget::card(assignment.card.id), assignment.role.lanes});
        }
    }
    if (speech_groups.empty()) {
        // With no speech card there must still be one place to decode. The assertion stops the
        // test before index 0 is read from an empty list.
        ASSERT_EQ(plan.lane_groups.size(), 1U);
        EXPECT_FALSE(plan.lane_groups[0].target.is_card());
        EXPECT_GE(plan.lane_groups[0].lanes, 1U);
    } else {
        EXPECT_EQ(plan.lane_groups, speech_groups);
    }
    // The formatting card must be one of the assigned cards and carry the formatting role. Since a
    // card's assignment has a single role, this also keeps speech lanes off it.
    if (plan.formatting_card) {
        const auto formatting = std::ranges::find_if(
            plan.assignments, [&](const auto& a) { return a.card.id == plan.formatting_card->id; });
        ASSERT_NE(formatting, plan.assignments.end());
        EXPECT_EQ(formatting->role, kFormatting);
    }
    // The same input must give the same arrangement again, so the plan may not depend on state
    // kept between calls.
    EXPECT_EQ(plan, plan_cards(c.cards, c.choices, c.facts));
}

const FormattingChoice kAuto = FormattingChoice::automatic();
const FormattingChoice kOnProcessor = FormattingChoice::processor();
// The id need not belong to a card of the case: an absent card, like one that is off or too small,
// is expected to leave nothing for formatting and the speech cards as they are.
FormattingChoice on(const std::string& name) {
    return FormattingChoice::card(id(name));
}

// The suite has no prefix, so the case name alone tells the tests apart. GoogleTest needs these
// names to be unique and made of letters, digits and underscores. Rows that sit on both sides of a
// limit, such as 16 GiB - 1 and 16 GiB, belong together: when a limit moves, change both.
INSTANTIATE_TEST_SUITE_P(
    , PlanCards,
    ::testing::Values(
        // Lanes from the memory left after the largest model and the 3 GiB headroom.
        Case{"below_the_need_is_too_small",
             {card("a", 4 * kGiB)},
             defaults(),
             facts(),
             {{"a", kTooSmall}},
             {on_processor(2)},
             {}},
        Case{"one_byte_below_the_need_is_too_small",
             {card("a", 6 * kGiB - 1)},
             defaults(),
             facts(),
             {{"a", kTooSmall}},
             {on_processor(2)},
             {}},
        Case{"exactly_the_need_gives_one_lane",
             {card("a", 6 * kGiB)},
             defaults(),
             facts(),
             {{"a", speech(1)}},
             {on_card("a", 1)},
             {}},
        Case{"half_a_spare_gib_still_one_lane",
             {card("a", 6 * kGiB + kGiB / 2)},
             defaults(),
             facts(),
             {{"a", speech(1)}},
             {on_card("a", 1)},
             {}},
        Case{"one_spare_gib_two_lanes",
             {card("a", 7 * kGiB)},
             defaults(),
             facts(),
             {{"a", speech(2)}},
             {on_card("a", 2)},
             {}},
        Case{"eight_gib_capped_at_two",
             {card("a", 8 * kGiB)},
             defaults(),
             facts(),
             {{"a", speech(2)}},
             {on_card("a", 2)},
             {}},
        Case{"twelve_gib_capped_at_two",
             {card("a", 12 * kGiB)},
             defaults(),
             facts(),
             {{"a", speech(2)}},
             {on_card("a", 2)},
             {}},
        Case{"just_under_sixteen_gib_capped_at_two",
             {card("a", 16 * kGiB - 1)},
             defaults(),
             facts(),
             {{"a", speech(2)}},
             {on_card("a", 2)},
             {}},
        Case{"sixteen_gib_capped_at_three",
             {card("a", 16 * kGiB)},
             defaults(),
             facts(),
             {{"a", speech(3)}},
             {on_card("a", 3)},
             {}},
        Case{"just_under_twenty_four_gib_capped_at_three",
             {card("a", 24 * kGiB - 1)},
             defaults(),
             facts(),
             {{"a", speech(3)}},
             {on_card("a", 3)},
             {}},
        Case{"twenty_four_gib_capped_at_four",
             {card("a", 24 * kGiB)},
             defaults(),
             facts(),
             {{"a", speech(4)}},
             {on_card("a", 4)},
             {}},
        Case{"forty_eight_gib_capped_at_four",
             {card("a", 48 * kGiB)},
             defaults(),
             facts(),
             {{"a", speech(4)}},
             {on_card("a", 4)},
             {}},
        Case{"empty_catalogue_needs_only_the_headroom",
             {card("a", 3 * kGiB), card("b", 3 * kGiB - 1)},
             defaults(),
             largest_model(0),
             {{"a", speech(1)}, {"b", kTooSmall}},
             {on_card("a", 1)},
             {}},
        Case{"an_absurd_model_size_does_not_wrap_around",
             {card("a", 48 * kGiB)},
             defaults(),
             largest_model(UINT64_MAX - kGiB),
             {{"a", kTooSmall}},
             {on_processor(2)},
             {}},

        // The layout pass takes a card only with two or more speech cards, unless it is named.
        Case{"two_cards_auto_the_last_formats",
             {card("a", 24 * kGiB), card("b", 24 * kGiB)},
             defaults(),
             facts(),
             {{"a", speech(4)}, {"b", kFormatting}},
             {on_card("a", 4)},
             "b"},
        Case{"the_order_decides_which_card_formats",
             {card("a", 24 * kGiB), card("b", 24 * kGiB)},
             choose(kAuto, {"b"}),
             facts(),
             {{"b", speech(4)}, {"a", kFormatting}},
             {on_card("b", 4)},
             "a"},
        Case{"formatting_on_the_processor_keeps_both_cards",
             {card("a", 24 * kGiB), card("b", 24 * kGiB)},
             choose(kOnProcessor),
             facts(),
             {{"a", speech(4)}, {"b", speech(4)}},
             {on_card("a", 4), on_card("b", 4)},
             {}},
        Case{"one_card_auto_keeps_speech",
             {card("a", 24 * kGiB)},
             defaults(),
             facts(),
             {{"a", speech(4)}},
             {on_card("a", 4)},
             {}},
        Case{"naming_the_only_speech_card_moves_speech_to_the_processor",
             {card("a", 24 * kGiB)},
             choose(on("a")),
             facts(),
             {{"a", kFormatting}},
             {on_processor(2)},
             "a"},
        Case{"a_named_card_that_is_off_never_formats",
             {card("a", 24 * kGiB), card("b", 24 * kGiB)},
             choose(on("b"), {}, {"b"}),
             facts(),
             {{"a", speech(4)}, {"b", kOff}},
             {on_card("a", 4)},
             {}},
        Case{"a_named_card_that_is_too_small_never_formats",
             {card("a", 24 * kGiB), card("b", 4 * kGiB)},
             choose(on("b")),
             facts(),
             {{"a", speech(4)}, {"b", kTooSmall}},
             {on_card("a", 4)},
             {}},
        Case{"a_named_absent_card_never_formats",
             {card("a", 24 * kGiB), card("b", 24 * kGiB)},
             choose(on("zz")),
             facts(),
             {{"a", speech(4)}, {"b", speech(4)}},
             {on_card("a", 4), on_card("b", 4)},
             {}},
        Case{"no_formatting_runtime_no_formatting_card_under_auto",
             {card("a", 24 * kGiB), card("b", 24 * kGiB)},
             defaults(),
             no_formatting(),
             {{"a", speech(4)}, {"b", speech(4)}},
             {on_card("a", 4), on_card("b", 4)},
             {}},
        Case{"no_formatting_runtime_no_formatting_card_when_named",
             {card("a", 24 * kGiB)},
             choose(on("a")),
             no_formatting(),
             {{"a", speech(4)}},
             {on_card("a", 4)},
             {}},
        Case{"auto_counts_only_speech_cards",
             {card("a", 24 * kGiB), card("b", 4 * kGiB), card("c", 24 * kGiB)},
             choose(kAuto, {}, {"c"}),
             facts(),
             {{"a", speech(4)}, {"b", kTooSmall}, {"c", kOff}},
             {on_card("a", 4)},
             {}},

        // --lanes replaces the measurement.
        Case{"given_lanes_skip_the_memory_check",
             {card("a", 4 * kGiB)},
             defaults(),
             with_lanes(3),
             {{"a", speech(3)}},
             {on_card("a", 3)},
             {}},
        Case{"given_lanes_are_not_capped",
             {card("a", 8 * kGiB)},
             defaults(),
             with_lanes(7),
             {{"a", speech(7)}},
             {on_card("a", 7)},
             {}},
        Case{"zero_given_lanes_count_as_one",
             {card("a", 24 * kGiB)},
             defaults(),
             with_lanes(0),
             {{"a", speech(1)}},
             {on_card("a", 1)},
             {}},
        Case{"zero_given_lanes_give_the_fallback_group_one",
             {card("a", 24 * kGiB)},
             choose(on("a")),
             with_lanes(0),
             {{"a", kFormatting}},
             {on_processor(1)},
             "a"},

        // --cpu.
        Case{"cpu_puts_every_card_aside_even_the_off_ones",
             {card("a", 24 * kGiB), card("b", 24 * kGiB)},
             choose(on("a"), {}, {"b"}),
             cpu(),
             {{"a", kProcessorChosen}, {"b", kProcessorChosen}},
             {on_processor(2)},
             {}},
        Case{"cpu_with_given_lanes",
             {card("a", 24 * kGiB)},
             defaults(),
             cpu(5),
             {{"a", kProcessorChosen}},
             {on_processor(5)},
             {}},
        Case{"cpu_with_zero_lanes", {}, defaults(), cpu(0), {}, {on_processor(1)}, {}},

        // No card at all.
        Case{"no_cards_decode_on_the_default_device",
             {},
             defaults(),
             no_cards(),
             {},
             {on_default(2)},
             {}},
        Case{"no_cards_with_given_lanes", {}, defaults(), no_cards(4), {}, {on_default(4)}, {}},

        // Integrated graphics and other kinds.
        Case{"integrated_left_out_beside_a_graphics_card",
             {card("igpu", 16 * kGiB, CardKind::integrated()), card("a", 24 * kGiB)},
             defaults(),
             facts(),
             {{"igpu", kLeftOut}, {"a", speech(4)}},
             {on_card("a", 4)},
             {}},
        Case{"integrated_left_out_even_when_the_graphics_card_is_off",
             {card("a", 24 * kGiB), card("igpu", 16 * kGiB, CardKind::integrated())},
             choose(kAuto, {}, {"a"}),
             facts(),
             {{"a", kOff}, {"igpu", kLeftOut}},
             {on_processor(2)},
             {}},
        Case{"integrated_left_out_even_when_the_graphics_card_is_too_small",
             {card("a", 4 * kGiB), card("igpu", 16 * kGiB, CardKind::integrated())},
             defaults(),
             facts(),
             {{"a", kTooSmall}, {"igpu", kLeftOut}},
             {on_processor(2)},
             {}},
        Case{"integrated_left_out_with_given_lanes",
             {card("a", 24 * kGiB), card("igpu", 16 * kGiB, CardKind::integrated())},
             defaults(),
             with_lanes(2),
             {{"a", speech(2)}, {"igpu", kLeftOut}},
             {on_card("a", 2)},
             {}},
        Case{"integrated_alone_is_measured",
             {card("igpu", 16 * kGiB, CardKind::integrated())},
             defaults(),
             facts(),
             {{"igpu", speech(3)}},
             {on_card("igpu", 3)},
             {}},
        Case{"integrated_in_the_off_list_is_off",
             {card("a", 24 * kGiB), card("igpu", 16 * kGiB, CardKind::integrated())},
             choose(kAuto, {}, {"igpu"}),
             facts(),
             {{"a", speech(4)}, {"igpu", kOff}},
             {on_card("a", 4)},
             {}},
        Case{"other_kinds_are_not_cards",
             {card("acc", 80 * kGiB, CardKind::accelerator()),
              card("cpu", 64 * kGiB, CardKind::processor())},
             defaults(),
             with_lanes(2),
             {{"acc", kNotACard}, {"cpu", kNotACard}},
             {on_processor(2)},
             {}},

        // The arrangement order.
        Case{"absent_cards_in_the_order_are_skipped",
             {card("a", 8 * kGiB), card("b", 16 * kGiB), card("c", 24 * kGiB)},
             choose(kOnProcessor, {"zz", "c"}),
             facts(),
             {{"c", speech(4)}, {"a", speech(2)}, {"b", speech(3)}},
             {on_card("c", 4), on_card("a", 2), on_card("b", 3)},
             {}},
        Case{"a_card_named_twice_in_the_order_counts_once",
             {card("a", 8 * kGiB), card("b", 16 * kGiB)},
             choose(kOnProcessor, {"b", "a", "b"}),
             facts(),
             {{"b", speech(3)}, {"a", speech(2)}},
             {on_card("b", 3), on_card("a", 2)},
             {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
