/*
 * Checks how card settings are loaded and saved in three set-ups: in memory without a store, with
 * choices fixed by start-up options, and as a JSON row named graphics_cards in a real store. Tests
 * on the stored form write a raw row, load it through a fresh CardSettingsStore and compare the
 * result with the expected settings. A captured log then tells a row that was merely tidied up
 * from one that could not be read. Saving is checked in the other direction, against the exact
 * text of the row and by loading it back.
 */
#include "infra/card_settings.hpp"

#include <gtest/gtest.h>

#include "infra/store/store.hpp"
#include "tests/app/fakes/log_sink_fake.hpp"
#include "tests/infra/store_support.hpp"

namespace {

using namespace velmarin;
using domain::CardId;

// Dereferences the parse result unchecked, so the text must be a valid card id. Invalid ids belong
// in raw rows, as in the tests further down.
CardId id(const char* text) {
    return *CardId::parse(text);
}

// Gives every field that is set a value other than its default, so a field lost between save and
// load shows up in a comparison. The order gpu-2, gpu-1 is the reverse of the seen list, which
// would reveal one list being sorted or derived from the other.
domain::CardSettings some_settings() {
    domain::CardSettings settings;
    settings.choices.off = {id("gpu-2")};
    settings.choices.order = {id("gpu-2"), id("gpu-1")};
    settings.choices.formatting = domain::FormattingChoice::processor();
    settings.seen = {{id("gpu-1"), "Card", true}, {id("gpu-2"), "Card", false}};
    return settings;
}

TEST(CardSettingsStore, InMemorySettingsStartEmptyAndKeepWhatWasSaved) {
    // A null store with no fixed choices selects the in-memory form.
    infra::CardSettingsStore store(nullptr, std::nullopt, {});
    EXPECT_EQ(store.load(), domain::CardSettings{});
    EXPECT_FALSE(store.fixed_by().has_value());
    ASSERT_TRUE(store.save(some_settings()).has_value());
    EXPECT_EQ(store.load(), some_settings());
}

TEST(CardSettingsStore, StartUpOptionsReplaceTheChoicesAndForbidSaving) {
    domain::CardChoices fixed;
    // Sets the order and leaves the other choices at their defaults, as if a single option had
    // been given.
    fixed.order = {id("gpu-1")};
    infra::CardSettingsStore store(nullptr, fixed, {"--card-order"});
    const auto loaded = store.load();
    EXPECT_EQ(loaded.choices, fixed) << "absent options count as empty";
    const auto refused = store.save(some_settings());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "this server was started with --card-order");
    // The refused settings carried two seen cards, so an empty list here shows that the refusal
    // covers the whole save and not just the choices.
    EXPECT_EQ(store.load().seen, std::vector<domain::SeenCard>{}) << "nothing was written";

    infra::CardSettingsStore two(nullptr, domain::CardChoices{},
                                 {"--disable-card", "--formatting-on"});
    // Several option names are joined with a comma and a space, in the order they were passed.
    EXPECT_EQ(two.fixed_by(), "--disable-card, --formatting-on");
}

// Shared by the tests that expect the warning and those that expect none. If the wording changes,
// the former fail, where the latter alone would go on passing.
const std::string kWarning = "the card settings could not be read; using the defaults";

class StoredCardSettings : public infra::testing::ScratchDir {
  protected:
    void SetUp() override {
        // The base class goes first because the store is opened within what it sets up. The sink
        // comes last, after the store is known to be open.
        ScratchDir::SetUp();
        store_ = open();
        ASSERT_TRUE(store_);
        sink_ = app::testing::FakeLogSink::install();
    }
    void TearDown() override {
        app::testing::FakeLogSink::uninstall();
        ScratchDir::TearDown();
    }
    // Builds a new CardSettingsStore for each row, so the result comes from the row just written
    // and not from anything an earlier object held.
    domain::CardSettings load_row(const std::string& row) {
        EXPECT_TRUE(store_->write_setting("graphics_cards", row));
        return infra::CardSettingsStore(store_, std::nullopt, {}).load();
    }
    std::shared_ptr<infra::Store> store_;
    std::shared_ptr<app::testing::FakeLogSink> sink_;
};

TEST_F(StoredCardSettings, NoRowAndAnEmptyObjectAreTheDefaultsWithoutAWarning) {
    EXPECT_EQ(infra::CardSettingsStore(store_, std::nullopt, {}).load(), domain::CardSettings{});
    EXPECT_EQ(load_row("{}"), domain::CardSettings{});
    EXPECT_TRUE(sink_->with_message(kWarning).empty());
}

TEST_F(StoredCardSettings, InvalidCardIdsAreDroppedAndOddFormattingChoicesAreAuto) {
    // Tidying works item by item: "Bad Card", "x y" and "NOPE" are dropped while their valid
    // neighbours stay, and an invalid formatting value becomes automatic. A seen card with just an
    // id gets an empty description and counts as off. The unknown key "later" is ignored.
    const auto settings = load_row(
        R"({"off":["gpu-1","Bad Card"],"order":["x y","gpu-2"],"formatting":"Not A Card",)"
        R"("seen":[{"id":"gpu-1"},{"id":"NOPE","description":"d","on":true}],"later":[1]})");
    EXPECT_EQ(settings.choices.off, std::vector<CardId>{id("gpu-1")});
    EXPECT_EQ(settings.choices.order, std::vector<CardId>{id("gpu-2")});
    EXPECT_EQ(settings.choices.formatting, domain::FormattingChoice::automatic());
    EXPECT_EQ(settings.seen,
              (std::vector<domain::SeenCard>{{.id = id("gpu-1"), .description = "", .on = false}}));

    struct Case {
        const char* row;
        domain::FormattingChoice formatting;
    };
    // A null formatting value is taken as automatic, and a valid card id is kept even though no
    // seen card has it.
    const Case cases[] = {
        {.row = R"({"formatting":null})", .formatting = domain::FormattingChoice::automatic()},
        {.row = R"({"formatting":"auto"})", .formatting = domain::FormattingChoice::automatic()},
        {.row = R"({"formatting":"processor"})",
         .formatting = domain::FormattingChoice::processor()},
        {.row = R"({"formatting":"gpu-9"})",
         .formatting = domain::FormattingChoice::card(id("gpu-9"))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(load_row(c.row).choices.formatting, c.formatting) << c.row;
    }
    EXPECT_TRUE(sink_->with_message(kWarning).empty());
}

TEST_F(StoredCardSettings, AnUnreadableRowIsWarnedAboutAndGivesTheDefaults) {
    // One wrong part spoils the whole row: the second text has a usable "off" list, but the
    // repeated key brings back the defaults for everything. Null is accepted for "formatting"
    // above, yet not for "seen" here. An empty row is unreadable, unlike a row that does not
    // exist.
    const char* rows[] = {
        "not json",
        R"({"off":["gpu-1"],"off":[]})",
        R"({"seen":[{"id":"gpu-1","on":true,"on":false}]})",
        R"({"seen":[{"description":"no id"}]})",
        R"({"seen":null})",
        R"({"off":[1]})",
        R"({"seen":[{"id":"gpu-1","on":"yes"}]})",
        R"({"formatting":7})",
        R"(["off"])",
        "",
    };
    for (const char* row : rows) {
        // A fresh sink for each row makes the expected count of one apply to that row alone.
        auto sink = app::testing::FakeLogSink::install();
        EXPECT_EQ(load_row(row), domain::CardSettings{}) << row;
        auto warned = sink->with_message(kWarning);
        ASSERT_EQ(warned.size(), 1u) << row;
        EXPECT_EQ(warned[0].level, domain::log::Level::Warn);
        EXPECT_NE(warned[0].field("error"), "<absent>");
        EXPECT_EQ(store_->read_setting("graphics_cards").value(), std::optional<std::string>(row))
            << "the row stays until the next save";
    }
}

TEST_F(StoredCardSettings, SavingWritesCompactJsonInKeyOrderThatLoadsBack) {
    infra::CardSettingsStore cards(store_, std::nullopt, {});
    domain::CardSettings one_seen;
    one_seen.seen = {{.id = id("gpu-1"), .description = "Card \"A\"", .on = true}};
    ASSERT_TRUE(cards.save(one_seen));
    // Compared as text, so key order, the absence of spaces and the escaped quotes are all fixed.
    // Empty lists and the automatic choice are written out instead of being left away.
    EXPECT_EQ(store_->read_setting("graphics_cards").value(),
              std::optional<std::string>(
                  R"({"off":[],"order":[],"formatting":"auto",)"
                  R"("seen":[{"id":"gpu-1","description":"Card \"A\"","on":true}]})"));
    EXPECT_EQ(cards.load(), one_seen);

    ASSERT_TRUE(cards.save(some_settings()));
    // Loads through a second object, which has to get the settings from the store.
    EXPECT_EQ(infra::CardSettingsStore(store_, std::nullopt, {}).load(), some_settings());
}

TEST_F(StoredCardSettings, FixedChoicesKeepTheStoredSeenCards) {
    ASSERT_TRUE(infra::CardSettingsStore(store_, std::nullopt, {}).save(some_settings()));
    domain::CardChoices fixed;
    fixed.order = {id("gpu-1")};
    infra::CardSettingsStore cards(store_, fixed, {"--card-order"});
    // The saved row also turns gpu-2 off and sets formatting to the processor. Neither survives,
    // since the fixed choices replace the stored ones as a whole; the seen cards still come from
    // the row.
    EXPECT_EQ(cards.load(), (domain::CardSettings{.choices = fixed, .seen = some_settings().seen}));
}

}  // namespace
