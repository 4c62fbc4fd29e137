/*
 * Checks how card_options turns Args into an arrangement of cards, and how card_options_given
 * lists the options that were used. The result of card_options has two layers: the outer one
 * carries an error message when a value is refused, and the inner one is empty when no card option
 * was given. The default model directory is checked as well.
 */
#include <gtest/gtest.h>

#include "server/card_options.hpp"

namespace velmarin::server {
namespace {

using domain::CardId;
using domain::FormattingChoice;

CardId id(std::string_view text) {
    return CardId::parse(text).value();
}

TEST(CardOptions, NoneGivenLeavesTheStoredArrangement) {
    Args args;
    EXPECT_TRUE(card_options_given(args).empty());
    auto options = card_options(args);
    ASSERT_TRUE(options);
    EXPECT_FALSE(*options);
}

TEST(CardOptions, OneGivenFixesAllThree) {
    Args args;
    args.card_order = {"b", "a"};
    EXPECT_EQ(card_options_given(args), std::vector<std::string>{"--card-order"});
    auto options = card_options(args);
    ASSERT_TRUE(options && *options);
    // Only the order was given, yet a whole arrangement comes back, with an empty first list and
    // automatic formatting.
    EXPECT_EQ(**options, (CardOptions{{}, {id("b"), id("a")}, FormattingChoice::automatic()}));
}

TEST(CardOptions, RefusesTheFirstValueThatIsNoCardId) {
    struct Case {
        std::vector<std::string> off;
        std::optional<std::string> formatting;
        std::string error;
    };
    // "ok" passes and "Bad" does not, so the message names the failing value. An empty
    // --formatting-on still counts as given, and "Auto" is not taken for "auto".
    const Case cases[] = {
        {{"ok", "Bad"}, std::nullopt, "--disable-card Bad is not a card id"},
        {{}, "", "--formatting-on  is not a card id"},
        {{}, "Auto", "--formatting-on Auto is not a card id"},
        {{std::string(129, 'a')},
         std::nullopt,
         "--disable-card " + std::string(129, 'a') + " is not a card id"},
    };
    for (const auto& c : cases) {
        Args args;
        args.disable_card = c.off;
        args.formatting_on = c.formatting;
        auto options = card_options(args);
        ASSERT_FALSE(options) << c.error;
        EXPECT_EQ(options.error(), c.error);
    }
}

TEST(CardOptions, FormattingPlacements) {
    Args args;
    // 128 characters are accepted here, while the 129 in the test above are refused.
    args.disable_card = {std::string(128, 'z')};
    for (auto [text, choice] : {std::pair{"auto", FormattingChoice::automatic()},
                                std::pair{"processor", FormattingChoice::processor()},
                                std::pair{"gpu-0", FormattingChoice::card(id("gpu-0"))}}) {
        args.formatting_on = text;
        auto options = card_options(args);
        ASSERT_TRUE(options && *options) << text;
        EXPECT_EQ((*options)->formatting, choice) << text;
        EXPECT_EQ(card_options_given(args),
                  (std::vector<std::string>{"--disable-card", "--formatting-on"}));
    }
}

TEST(DefaultModelDir, IsModelsUnderTheWorkingDirectory) {
    EXPECT_EQ(default_model_dir(), std::filesystem::current_path() / "models");
}

}  // namespace
}  // namespace velmarin::server
