/*
 * Checks what RuntimeCardInventory answers from facts() when it is built over a rig's registry and
 * cards, with or without a probed GPU. The first test also stores card settings and starts the
 * cards beforehand, so that cards seen earlier can be compared with the one present now.
 */
#include "server/card_inventory.hpp"

#include <gtest/gtest.h>

#include "cards_rig.hpp"

namespace velmarin::server {
namespace {

TEST(CardInventory, ReportsTheRuntimeTheMissingCardsAndTheProbedCard) {
    const auto card = cards_rig::graphics("a");
    cards_rig::Rig rig({card});
    // Card B and Card C are both absent from the rig, but only Card B, which is on, is expected
    // among the missing cards.
    rig.store->store(domain::CardSettings{
        .choices = {},
        .seen = {domain::SeenCard{
                     .id = cards_rig::id("pci-b"), .description = "Card B", .on = true},
                 domain::SeenCard{
                     .id = cards_rig::id("pci-c"), .description = "Card C", .on = false}},
    });
    rig.cards->start();

    RuntimeCardInventory inventory(rig.registry, rig.cards,
                                   asr::GpuProbe{.name = "NVIDIA X", .total_bytes = 1},
                                   /*processor_chosen=*/true);
    const auto facts = inventory.facts();
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->backend, "cuda");
    EXPECT_EQ(facts->devices, std::vector{card});
    EXPECT_EQ(facts->missing_cards, std::vector<std::string>{"Card B"});
    EXPECT_EQ(facts->card, "NVIDIA X");
    EXPECT_TRUE(facts->by_choice);
    EXPECT_EQ(facts->accelerated, false);
    EXPECT_EQ(facts->graphics_present, app::GraphicsPresent::Yes);
}

TEST(CardInventory, AnswersNothingWhileNoRuntimeReports) {
    cards_rig::Rig rig({});
    // Without a runtime the whole answer is empty, as opposed to facts with blank fields.
    rig.engine->runtime.reset();
    RuntimeCardInventory inventory(rig.registry, rig.cards, std::nullopt, false);
    EXPECT_FALSE(inventory.facts());
}

TEST(CardInventory, WithoutAProbedCardNamesNone) {
    cards_rig::Rig rig({});
    RuntimeCardInventory inventory(rig.registry, rig.cards, std::nullopt, false);
    const auto facts = inventory.facts();
    ASSERT_TRUE(facts);
    EXPECT_FALSE(facts->card);
    EXPECT_FALSE(facts->by_choice);
    // A runtime still reports here, only without cards, so facts exist and say NoDevices.
    EXPECT_EQ(facts->graphics_present, app::GraphicsPresent::NoDevices);
}

}  // namespace
}  // namespace velmarin::server
