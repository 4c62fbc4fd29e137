/*
 * Checks how reported devices become cards with readable ids, and how ids, formatting choices,
 * lane targets and roles are written as text. An id is a slug of the bus id, or of the description
 * with a number added, and has to stay within what CardId::parse accepts. The later tests build
 * their choices and targets from such parsed ids.
 */
#include "domain/cards.hpp"

#include <set>

#include <gtest/gtest.h>

namespace {

using namespace velmarin::domain;

DeviceInfo device(std::string name, std::string description, std::optional<std::string> bus,
                  CardKind kind = CardKind::graphics()) {
    // The ULL suffix is needed: 24 << 30 is 25769803776, too large for a 32-bit int.
    return DeviceInfo{std::move(name), std::move(description), std::move(bus), kind, 0, 24ULL << 30,
                      20ULL << 30};
}

// A run of characters other than ASCII letters and digits becomes one hyphen, and none is left at
// either end. In "Größe" the two letters in the middle are four UTF-8 bytes and still give the
// single hyphen of "gr-e". A text with nothing usable gives an empty slug, so whoever builds an id
// needs a fallback.
TEST(Cards, Slug) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"  Intel(R) UHD Graphics 770 ", "intel-r-uhd-graphics-770"},
        {"NVIDIA GeForce RTX 4090", "nvidia-geforce-rtx-4090"},
        {"0000:01:00.0", "0000-01-00-0"},
        {"Größe", "gr-e"},
        {"ÄÖÜ", ""},
        {"--a--b--", "a-b"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(slug(c.in), c.out) << c.in;
    }
}

// A usable bus id gives "pci-" and its slug, with no number. Otherwise the slug comes from the
// description, then the name, then the word "card", and a number from 1 follows even for a single
// card. Ordinals count the cards kept, not the devices: in the last row Vulkan0 is the fourth
// device and gets 0.
TEST(Cards, DevicesToCardsNumbersTwinsAndUsesBusIds) {
    const struct {
        const char* what;
        std::vector<DeviceInfo> devices;
        std::vector<std::string> ids;
        std::vector<std::uint64_t> ordinals;
        std::vector<bool> ambiguous;
    } cases[] = {
        {"bus id wins over the description",
         {device("CUDA0", "NVIDIA GeForce RTX 4090", "0000:01:00.0")},
         {"pci-0000-01-00-0"},
         {0},
         {false}},
        {"twins without bus ids",
         {device("CUDA0", "NVIDIA GeForce RTX 4090", std::nullopt),
          device("CUDA1", "NVIDIA GeForce RTX 4090", std::nullopt)},
         {"nvidia-geforce-rtx-4090-1", "nvidia-geforce-rtx-4090-2"},
         {0, 1},
         {true, true}},
        {"twins with bus ids",
         {device("CUDA0", "NVIDIA GeForce RTX 4090", "0000:01:00.0"),
          device("CUDA1", "NVIDIA GeForce RTX 4090", "0000:02:00.0")},
         {"pci-0000-01-00-0", "pci-0000-02-00-0"},
         {0, 1},
         {false, false}},
        {"empty description falls back to the name",
         {device("Vulkan0", "", std::nullopt)},
         {"vulkan0-1"},
         {0},
         {false}},
        {"non-ascii descriptions",
         {device("a", "ÄÖÜ", std::nullopt), device("b", "ÄÖÜ", std::nullopt)},
         {"card-1", "card-2"},
         {0, 1},
         {true, true}},
        {"punctuation bus id falls back but is not ambiguous",
         {device("a", "GPU", ":::"), device("b", "GPU", std::nullopt)},
         {"gpu-1", "gpu-2"},
         {0, 1},
         {false, true}},
        {"other kinds are no cards and count towards nothing",
         {device("CPU", "GPU", std::nullopt, CardKind::processor()),
          device("X", "GPU", std::nullopt, CardKind::accelerator()),
          device("Y", "GPU", std::nullopt, CardKind::from_runtime(9)),
          device("Vulkan0", "GPU", std::nullopt, CardKind::integrated())},
         {"gpu-1"},
         {0},
         {false}},
    };
    for (const auto& c : cases) {
        const auto cards = devices_to_cards(c.devices);
        // Fatal because the loop indexes the expected lists by card; a row's ordinals and
        // ambiguous lists must be as long as its ids.
        ASSERT_EQ(cards.size(), c.ids.size()) << c.what;
        for (std::size_t i = 0; i < cards.size(); ++i) {
            EXPECT_EQ(cards[i].id.text(), c.ids[i]) << c.what;
            EXPECT_EQ(cards[i].ordinal, c.ordinals[i]) << c.what;
            EXPECT_EQ(cards[i].ambiguous, c.ambiguous[i]) << c.what;
        }
    }
    // The name also replaces an empty description on the card itself, where it keeps its capitals,
    // unlike in the id.
    const auto cards = devices_to_cards({device("Vulkan0", "", std::nullopt)});
    EXPECT_EQ(cards[0].description, "Vulkan0");
    EXPECT_EQ(cards[0].total_bytes, 24ULL << 30);
}

TEST(Cards, EveryIdCardIdMakesReadsBack) {
    const std::string long_description(300, 'x');
    const std::string long_bus(300, '1');
    // Several inputs agree far beyond the length limit and differ just at the end or in the index,
    // so plain cutting would make their ids collide. The last index is two below 2^64, and its
    // number, one higher, still fits in 64 bits.
    const std::vector<CardId> ids = {
        card_id(std::nullopt, long_description, 0),
        card_id(std::nullopt, long_description, 1),
        card_id(std::nullopt, long_description + " 2", 0),
        card_id(std::nullopt, std::string(130, 'y') + " z", 99),
        card_id(long_bus, "gpu", 0),
        card_id(long_bus + "2", "gpu", 0),
        card_id(std::nullopt, "GPU", 18446744073709551614ULL),
    };
    // A set drops duplicates, so two equal ids would leave it smaller than the list.
    std::set<std::string> distinct;
    for (const auto& id : ids) {
        EXPECT_LE(id.text().size(), 128u) << id.text();
        EXPECT_EQ(CardId::parse(id.text()), id) << id.text();
        distinct.insert(id.text());
    }
    EXPECT_EQ(distinct.size(), ids.size()) << "cut ids must stay apart";
    // 126 letters and "-1" make exactly 128 characters, the longest id that needs no cutting.
    EXPECT_EQ(card_id(std::nullopt, std::string(126, 'a'), 0).text(), std::string(126, 'a') + "-1")
        << "an id that fits is left as it is";
}

// Parsing checks the alphabet and a length of 1 to 128, not the shape: a lone hyphen passes
// although slug would not produce it.
TEST(Cards, CardIdParse) {
    for (const std::string& ok :
         std::vector<std::string>{"-", std::string(128, '7'), "pci-0000-01-00-0", "card-1"}) {
        EXPECT_TRUE(CardId::parse(ok).has_value()) << ok;
    }
    for (const std::string& bad : std::vector<std::string>{"", std::string(129, 'a'), "Card-1",
                                                           "card_1", "card 1", "kärte"}) {
        EXPECT_FALSE(CardId::parse(bad).has_value()) << bad;
    }
}

TEST(Cards, FormattingChoiceTexts) {
    // "auto" and "processor" are spelled like valid card ids, so the keywords have to win over a
    // card of that name.
    EXPECT_EQ(FormattingChoice::parse("auto"), FormattingChoice::automatic());
    EXPECT_EQ(FormattingChoice::parse("processor"), FormattingChoice::processor());
    EXPECT_EQ(FormattingChoice::parse("pci-1"), FormattingChoice::card(*CardId::parse("pci-1")));
    // Neither the keyword nor a card id, since ids have no capitals.
    EXPECT_EQ(FormattingChoice::parse("Auto"), std::nullopt);
    EXPECT_EQ(FormattingChoice::parse(""), std::nullopt);
    for (const char* text : {"auto", "processor", "gpu-2"}) {
        EXPECT_EQ(to_string(*FormattingChoice::parse(text)), text);
    }
}

TEST(Cards, TargetsRolesAndArrangements) {
    // Dereferencing is fine for a literal known to parse; an empty optional here would be
    // undefined behaviour.
    const auto id = *CardId::parse("pci-0000-01-00-0");
    EXPECT_EQ(to_string(LaneTarget::card(id)), "pci-0000-01-00-0");
    EXPECT_EQ(to_string(LaneTarget::default_target()), "default");
    EXPECT_EQ(to_string(LaneTarget::processor()), "processor");
    EXPECT_NE(LaneTarget::card(id), LaneTarget::card(*CardId::parse("gpu-1")));
    EXPECT_EQ(debug(CardRole::speech(3)), "Speech { lanes: 3 }");
    EXPECT_EQ(debug(CardRole::of(CardRole::Kind::LeftOutIntegrated)), "LeftOutIntegrated");

    CardArrangement arrangement;
    // Lanes on the processor do not count as using a card, however many there are; one group on a
    // card is enough.
    arrangement.lane_groups = {{LaneTarget::processor(), 2}};
    EXPECT_FALSE(arrangement.uses_a_card());
    arrangement.lane_groups.push_back({LaneTarget::card(id), 1});
    EXPECT_TRUE(arrangement.uses_a_card());
}

}  // namespace
