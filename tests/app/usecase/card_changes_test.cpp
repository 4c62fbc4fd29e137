/*
 * Checks the requests an administrator can make about the cards: switch one off or on, move it up,
 * forget it, or choose where the layout pass runs. Each goes through change, which turns away
 * fixed settings, unknown cards and unconfirmed losses before it saves, and publishes only what
 * was saved. Tests read the returned error, the stored settings, the load and save counts, and the
 * planned roles. Most do not call start, because a change and a view work from the settings alone.
 */
#include "app/usecase/card_changes.hpp"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "usecase/cards_rig.hpp"

namespace {

using namespace velmarin::cards_rig;
using velmarin::app::CardChange;
using velmarin::app::ChangeError;
using velmarin::app::MissingCard;
using velmarin::domain::CardRole;
using velmarin::domain::FormattingChoice;
using velmarin::domain::SeenCard;

// Reads the roles from a view, in the view's card order and without lane counts. A view plans from
// the published settings, so this tells a published change from one that was only saved or was
// refused.
std::vector<CardRole::Kind> planned_roles(const velmarin::app::ArrangeCards& cards) {
    std::vector<CardRole::Kind> roles;
    for (const auto& card : cards.view().cards) {
        roles.push_back(card.role.kind);
    }
    return roles;
}

TEST(CardChanges, EveryChangeIsRefusedWhenStartUpOptionsFixTheCards) {
    // The changes that take a confirmation carry it, and one names a card that is gone, so that
    // the fixed settings are the only ground for the refusal expected below.
    const std::vector<CardChange> changes = {
        CardChange::off(id("pci-a"), true),
        CardChange::on(id("pci-a")),
        CardChange::up(id("pci-b")),
        CardChange::forget(id("pci-gone")),
        CardChange::formatting(FormattingChoice::processor(), true),
    };
    for (const auto& change : changes) {
        // A new rig for each change keeps the load and save counts at zero to begin with.
        Rig rig({graphics("a"), graphics("b")});
        rig.store->fix("--disable-card, --card-order");

        const auto result = rig.cards->change(change);

        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), ChangeError::fixed_at_start("--disable-card, --card-order"));
        EXPECT_EQ(rig.store->loads(), 0) << "refused before anything is loaded";
        EXPECT_EQ(rig.store->saves(), 0);
    }
}

TEST(CardChanges, SwitchingOffTheOnlySpeechCardNeedsAConfirmation) {
    Rig rig({graphics("a")});

    // The second argument is the administrator's confirmation. Without it the request fails before
    // the save, since no card would be left for speech.
    EXPECT_EQ(rig.cards->change(CardChange::off(id("pci-a"), false)).error(),
              ChangeError::no_speech_card_left());
    EXPECT_EQ(rig.store->saves(), 0);
    EXPECT_EQ(planned_roles(*rig.cards), std::vector{CardRole::Kind::Speech})
        << "nothing published";

    ASSERT_TRUE(rig.cards->change(CardChange::off(id("pci-a"), true)));
    EXPECT_EQ(rig.store->stored().choices.off, std::vector{id("pci-a")});
    EXPECT_EQ(planned_roles(*rig.cards), std::vector{CardRole::Kind::Off});
}

TEST(CardChanges, SwitchingOffOneOfTwoSpeechCardsNeedsNoConfirmation) {
    Rig rig({graphics("a"), graphics("b")});
    // Left on automatic, one of the two cards would hold the layout pass; moving it to the
    // processor makes both of them speech cards.
    ASSERT_TRUE(rig.cards->change(CardChange::formatting(FormattingChoice::processor(), false)));

    EXPECT_TRUE(rig.cards->change(CardChange::off(id("pci-a"), false)));
    EXPECT_EQ(planned_roles(*rig.cards),
              (std::vector{CardRole::Kind::Off, CardRole::Kind::Speech}));
}

TEST(CardChanges, OnAServerAlreadyDecodingOnTheProcessorNoChangeNeedsAConfirmation) {
    // The confirmation guards against losing the last speech card. Here there is none to lose, so
    // the request goes through unconfirmed.
    Rig rig({graphics("a", 4)});  // too small for the speech model
    EXPECT_TRUE(rig.cards->change(CardChange::off(id("pci-a"), false)));
}

// Switching off a needs no confirmation although b may hold the layout pass, because b can take
// over speech.
TEST(CardChanges, SwitchingOffACardTwiceKeepsOneEntryAndSavesAgain) {
    Rig rig({graphics("a"), graphics("b")});
    ASSERT_TRUE(rig.cards->change(CardChange::off(id("pci-a"), false)));
    ASSERT_TRUE(rig.cards->change(CardChange::off(id("pci-a"), false)));

    EXPECT_EQ(rig.store->stored().choices.off, std::vector{id("pci-a")});
    EXPECT_EQ(rig.store->saves(), 2);
}

TEST(CardChanges, SwitchingOnRemovesTheCardFromTheOffList) {
    Rig rig({graphics("a"), graphics("b")});
    // The list holds a twice, as a store might after an edit from elsewhere. Switching a on has to
    // remove both entries: [a, b, a] becomes [b].
    rig.store->store({.choices = {.off = {id("pci-a"), id("pci-b"), id("pci-a")}}});

    ASSERT_TRUE(rig.cards->change(CardChange::on(id("pci-a"))));
    EXPECT_EQ(rig.store->stored().choices.off, std::vector{id("pci-b")});
    ASSERT_TRUE(rig.cards->change(CardChange::on(id("pci-a"))));
    EXPECT_EQ(rig.store->saves(), 2) << "a card that is not off is accepted and saved again";
}

TEST(CardChanges, MovingUpSwapsWithTheCardBeforeAndWritesTheWholeOrder) {
    Rig rig({graphics("a"), graphics("b"), graphics("c")});

    // Card a is already first, so nothing moves, but the empty stored order is replaced by the
    // full one.
    ASSERT_TRUE(rig.cards->change(CardChange::up(id("pci-a"))));
    EXPECT_EQ(rig.store->stored().choices.order,
              (std::vector{id("pci-a"), id("pci-b"), id("pci-c")}));

    // Each step moves c by one place: [a, b, c] becomes [a, c, b], and the next request makes it
    // [c, a, b].
    ASSERT_TRUE(rig.cards->change(CardChange::up(id("pci-c"))));
    EXPECT_EQ(rig.store->stored().choices.order,
              (std::vector{id("pci-a"), id("pci-c"), id("pci-b")}));
    ASSERT_TRUE(rig.cards->change(CardChange::up(id("pci-c"))));
    EXPECT_EQ(rig.store->stored().choices.order,
              (std::vector{id("pci-c"), id("pci-a"), id("pci-b")}));

    // Called directly because change refuses an unknown card before the order is worked out.
    EXPECT_EQ(rig.cards->move_up({}, id("pci-z")),
              (std::vector{id("pci-a"), id("pci-b"), id("pci-c")}))
        << "a card that is not there leaves the order as it is, written out in full";
}

TEST(CardChanges, ForgettingAnAbsentCardDropsItEverywhere) {
    Rig rig({graphics("a")});
    rig.store->store({.choices = {.off = {id("pci-x")}, .order = {id("pci-gone"), id("pci-a")}},
                      .seen = {{id("pci-a"), "Card a", true},
                               {id("pci-gone"), "Card gone", true},
                               {id("pci-x"), "Card x", false}}});
    // The missing list is worked out at start by comparing the stored list with the machine, so
    // without this call there would be nothing to forget.
    rig.cards->start();
    ASSERT_EQ(rig.cards->missing(), (std::vector<MissingCard>{{id("pci-gone"), "Card gone"}}));

    ASSERT_TRUE(rig.cards->change(CardChange::forget(id("pci-gone"))));

    const auto stored = rig.store->stored();
    EXPECT_EQ(stored.choices.order, std::vector{id("pci-a")});
    // pci-x is absent too but was not named, so its entries stay.
    EXPECT_EQ(stored.choices.off, std::vector{id("pci-x")});
    EXPECT_EQ(stored.seen, (std::vector<SeenCard>{{id("pci-a"), "Card a", true},
                                                  {id("pci-x"), "Card x", false}}));
    // The list of missing cards is updated by the change itself, without another start.
    EXPECT_TRUE(rig.cards->missing().empty());
}

// For a card that is present, forgetting clears its choices but not its existence. Its entries in
// off and order go, while its seen entry stays and turns from false to true, as the card is on
// again.
TEST(CardChanges, ForgettingACardStillInTheMachineResetsIt) {
    Rig rig({graphics("a"), graphics("b")});
    rig.store->store({.choices = {.off = {id("pci-a")}, .order = {id("pci-b"), id("pci-a")}},
                      .seen = {{id("pci-a"), "Card a", false}, {id("pci-b"), "Card b", true}}});

    ASSERT_TRUE(rig.cards->change(CardChange::forget(id("pci-a"))));

    const auto stored = rig.store->stored();
    EXPECT_TRUE(stored.choices.off.empty());
    EXPECT_EQ(stored.choices.order, std::vector{id("pci-b")});
    EXPECT_EQ(stored.seen, (std::vector<SeenCard>{{id("pci-a"), "Card a", true},
                                                  {id("pci-b"), "Card b", true}}));
}

TEST(CardChanges, ALayoutPassOnTheOnlySpeechCardNeedsAConfirmationWhenARuntimeExists) {
    const auto choice = FormattingChoice::card(id("pci-a"));
    Rig with_runtime({graphics("a")});
    EXPECT_EQ(with_runtime.cards->change(CardChange::formatting(choice, false)).error(),
              ChangeError::no_speech_card_left());
    EXPECT_TRUE(with_runtime.cards->change(CardChange::formatting(choice, true)));
    EXPECT_EQ(with_runtime.store->stored().choices.formatting, choice);

    // Without a runtime the layout pass is not placed anywhere, so the card keeps its speech role
    // and the same choice needs no confirmation.
    Rig without_runtime({graphics("a")}, facts(false));
    EXPECT_TRUE(without_runtime.cards->change(CardChange::formatting(choice, false)));
}

TEST(CardChanges, AChangeNamingACardNotInThisMachineIsRefused) {
    const auto stranger = id("pci-z");
    // Forgetting is left out because it is meant for cards that are no longer there. The
    // confirmations are given, so only the unknown id can cause the refusal.
    const std::vector<CardChange> changes = {
        CardChange::off(stranger, true),
        CardChange::on(stranger),
        CardChange::up(stranger),
        CardChange::formatting(FormattingChoice::card(stranger), true),
    };
    for (const auto& change : changes) {
        Rig rig({graphics("a")});
        const auto result = rig.cards->change(change);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), ChangeError::unknown_card(stranger));
        EXPECT_EQ(rig.store->saves(), 0);
    }
}

TEST(CardChanges, AFailedSaveIsReportedPublishesNothingAndAFirstRetrySucceeds) {
    Rig rig({graphics("a"), graphics("b")});
    rig.store->store({.choices = {.formatting = FormattingChoice::processor()},
                      .seen = {{id("pci-gone"), "Card gone", true}}});
    rig.cards->start();
    rig.store->refuse_saves("the card settings could not be written: disk full");

    EXPECT_EQ(rig.cards->change(CardChange::off(id("pci-a"), false)).error(),
              ChangeError::store("the card settings could not be written: disk full"));
    EXPECT_EQ(rig.cards->change(CardChange::forget(id("pci-gone"))).error(),
              ChangeError::store("the card settings could not be written: disk full"));
    EXPECT_EQ(
        rig.cards->change(CardChange::formatting(FormattingChoice::automatic(), false)).error(),
        ChangeError::store("the card settings could not be written: disk full"));
    // The save comes before the missing list is touched, so a failed one leaves the card there to
    // be forgotten later.
    EXPECT_EQ(rig.cards->missing().size(), 1u) << "a card whose forgetting failed stays missing";
    EXPECT_EQ(rig.cards->view().formatting, FormattingChoice::processor()) << "nothing published";

    rig.store->refuse_saves(std::nullopt);
    // Repeats the first failed request unchanged; the failure must not have left anything behind
    // that blocks it.
    EXPECT_TRUE(rig.cards->change(CardChange::off(id("pci-a"), false)));
    EXPECT_EQ(rig.store->stored().choices.off, std::vector{id("pci-a")});
}

// Two administrators changing at once: the second change starts from what the first saved.
TEST(CardChanges, ChangesRunOneAtATimeFromLoadToPublication) {
    Rig rig({graphics("a"), graphics("b"), graphics("c")});
    rig.store->store({.choices = {.formatting = FormattingChoice::processor()}});
    // Holds the first change inside its load, before it has saved anything.
    rig.store->load_gate.close();

    auto first = std::async(std::launch::async,
                            [&] { return rig.cards->change(CardChange::off(id("pci-a"), false)); });
    rig.store->load_gate.wait_until_held();
    auto second = std::async(
        std::launch::async, [&] { return rig.cards->change(CardChange::off(id("pci-b"), false)); });
    // Both changes ask whether the settings are fixed before they load. The second question shows
    // that the second change is under way while the first is still held.
    rig.store->wait_for_fixed_by_asked(2);
    rig.store->load_gate.open();

    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    // Had both loaded the same starting settings, the later save would have overwritten the
    // earlier one and left a single card in the list. Card c stays on for speech, so neither
    // request needs a confirmation.
    EXPECT_EQ(rig.store->stored().choices.off, (std::vector{id("pci-a"), id("pci-b")}));
}

}  // namespace
