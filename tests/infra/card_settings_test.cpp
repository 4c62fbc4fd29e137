#include "infra/card_settings.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velmarin;
using domain::CardId;

CardId id(const char* text) {
    return *CardId::parse(text);
}

domain::CardSettings some_settings() {
    domain::CardSettings settings;
    settings.choices.off = {id("gpu-2")};
    settings.choices.order = {id("gpu-2"), id("gpu-1")};
    settings.choices.formatting = domain::FormattingChoice::processor();
    settings.seen = {{id("gpu-1"), "Card", true}, {id("gpu-2"), "Card", false}};
    return settings;
}

TEST(CardSettingsStore, InMemorySettingsStartEmptyAndKeepWhatWasSaved) {
    infra::CardSettingsStore store(std::nullopt, {});
    EXPECT_EQ(store.load(), domain::CardSettings{});
    EXPECT_FALSE(store.fixed_by().has_value());
    ASSERT_TRUE(store.save(some_settings()).has_value());
    EXPECT_EQ(store.load(), some_settings());
}

TEST(CardSettingsStore, StartUpOptionsReplaceTheChoicesAndForbidSaving) {
    domain::CardChoices fixed;
    fixed.order = {id("gpu-1")};
    infra::CardSettingsStore store(fixed, {"--card-order"});
    const auto loaded = store.load();
    EXPECT_EQ(loaded.choices, fixed) << "absent options count as empty";
    const auto refused = store.save(some_settings());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "this server was started with --card-order");
    EXPECT_EQ(store.load().seen, std::vector<domain::SeenCard>{}) << "nothing was written";

    infra::CardSettingsStore two(domain::CardChoices{}, {"--disable-card", "--formatting-on"});
    EXPECT_EQ(two.fixed_by(), "--disable-card, --formatting-on");
}

}  // namespace
