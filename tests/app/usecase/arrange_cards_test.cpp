/*
 * Checks how card settings become an ordered series of calls on the speech engine, the lanes and
 * the formatter, and what the view reports about the result. Each test builds a Rig with the cards
 * of an imaginary machine, may put settings in its store, and then drives it through start, apply,
 * change or run. The rig's log keeps the port calls as text, and most expectations compare those
 * lines. Tests of the follow loop run it on a second thread and use gates and log waits to fix how
 * the two threads interleave.
 */
#include "app/usecase/arrange_cards.hpp"

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/log_sink_fake.hpp"
#include "testing/support/wait.hpp"
#include "usecase/cards_rig.hpp"

namespace {

using namespace velmarin::cards_rig;
using velmarin::app::MissingCard;
using velmarin::app::testing::FakeLogSink;
using velmarin::domain::CardChoices;
using velmarin::domain::CardRole;
using velmarin::domain::FormattingChoice;
using velmarin::domain::LaneTarget;
using velmarin::domain::SeenCard;
using velmarin::domain::TranscribeError;
namespace log = velmarin::domain::log;

// Installs the log sink before the test body runs, so that messages written during start are
// caught as well.
class ArrangeCardsTest : public ::testing::Test {
  protected:
    void SetUp() override { sink = FakeLogSink::install(); }
    void TearDown() override { FakeLogSink::uninstall(); }
    std::shared_ptr<FakeLogSink> sink;
};

// One step from the settings in before to those in after, with the complete list of port calls it
// must cause, in order.
struct ApplyCase {
    std::string name;
    CardChoices before;
    CardChoices after;
    std::vector<std::string> calls;

    // GoogleTest finds this by name lookup and prints the case's name instead of the raw bytes of
    // the struct.
    friend void PrintTo(const ApplyCase& c, std::ostream* os) { *os << c.name; }
};

class ApplyOrder : public ::testing::TestWithParam<ApplyCase> {};

// A card is never asked to hold two things at once: the layout pass leaves a card before its
// speech model loads, and a card stops decoding before the layout pass moves onto it.
TEST_P(ApplyOrder, CallsThePortsInAnOrderThatKeepsEveryCardsMemoryFree) {
    const auto& c = GetParam();
    Rig rig({graphics("a"), graphics("b")});
    // Has to come before start, which takes its arrangement from the store.
    rig.store->store(settings_with(c.before));
    rig.cards->start();
    // Drops the calls made by start, so that the comparison covers the step from before to after
    // alone.
    rig.log->clear();

    rig.cards->apply(settings_with(c.after));

    EXPECT_EQ(rig.log->calls(), c.calls);
}

// In the first case card a decodes and b holds the layout pass, and the new order swaps them. The
// pass first steps aside to the processor, which frees b for the speech model; b gets its 4 lanes;
// a is drained and unloaded; only then does the pass move to a. In all four cases the new lanes
// are set before the old target is drained, so there is somewhere to decode throughout, and
// unloading waits for the drain.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyOrder,
    ::testing::Values(
        ApplyCase{
            "LayoutPassMovesFromBToA",
            {.order = {id("pci-a"), id("pci-b")}},
            {.order = {id("pci-b"), id("pci-a")}},
            {"formatting.place processor", "whisper.cpp.load pci-b", "lanes.set_lanes pci-b:4",
             "lanes.drained pci-a", "whisper.cpp.unload pci-a", "formatting.place pci-a"}},
        ApplyCase{"ProcessorLanesGiveWayToACard",
                  {.off = {id("pci-a"), id("pci-b")}},
                  {.off = {id("pci-b")}},
                  {"whisper.cpp.load pci-a", "lanes.set_lanes pci-a:4", "lanes.drained processor",
                   "whisper.cpp.unload processor", "formatting.place processor"}},
        ApplyCase{"ASpeechCardSwitchedOff",
                  {.formatting = FormattingChoice::processor()},
                  {.off = {id("pci-a")}, .formatting = FormattingChoice::processor()},
                  {"whisper.cpp.load pci-b", "lanes.set_lanes pci-b:4", "lanes.drained pci-a",
                   "whisper.cpp.unload pci-a", "formatting.place processor"}},
        ApplyCase{"TheLastSpeechCardTakesTheLayoutPass",
                  {.formatting = FormattingChoice::processor()},
                  {.formatting = FormattingChoice::card(id("pci-a"))},
                  {"whisper.cpp.load pci-b", "lanes.set_lanes pci-b:4", "lanes.drained pci-a",
                   "whisper.cpp.unload pci-a", "formatting.place pci-a"}}),
    [](const auto& info) { return info.param.name; });

// An error from the engine together with the text the view must show for it. The log entry is
// compared with the error's own text instead, so the two wordings may differ.
struct FailureCase {
    std::string name;
    TranscribeError error;
    std::string shown;

    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

// Takes the parameter through WithParamInterface because the fixture already derives from Test;
// TestWithParam would bring in that base a second time.
class LoadFailure : public ArrangeCardsTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LoadFailure, KeepsTheCardOutOfTheLanesWhileTheOthersWork) {
    const auto& c = GetParam();
    Rig rig({graphics("a"), graphics("b")});
    // With the layout pass on the processor both cards are speech cards, which leaves one to fail
    // and one to go on working.
    rig.store->store(settings_with({.formatting = FormattingChoice::processor()}));
    rig.engine->failing_targets.insert_or_assign(LaneTarget::card(id("pci-a")), c.error);

    rig.cards->start();

    // The lanes are set once, with the working card alone; the failed one is not entered and then
    // taken out.
    EXPECT_EQ(rig.log->calls_starting("lanes.set_lanes"),
              std::vector<std::string>{"lanes.set_lanes pci-b:4"});
    const auto warned = sink->with_message("this card is not taking work");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_EQ(warned[0].target, "velmarin_app::usecase::arrange_cards");
    EXPECT_EQ(warned[0].field("on"), "pci-a");
    EXPECT_EQ(warned[0].field("error"), velmarin::domain::to_string(c.error));

    const auto view = rig.cards->view();
    ASSERT_EQ(view.cards.size(), 2u);
    EXPECT_EQ(view.cards[0].role, CardRole::speech(4)) << "it keeps its role";
    EXPECT_EQ(view.cards[0].failure, c.shown);
    EXPECT_EQ(view.cards[1].failure, std::nullopt);
    // The same failure is also reported per target, outside the view, with the same wording.
    EXPECT_EQ(
        rig.cards->current(),
        (std::vector<velmarin::app::TargetFailure>{{LaneTarget::card(id("pci-a")), c.shown}}));
}

// A load failure is shown in general words, without the model or the cause, whereas a missing
// model is named in the text.
INSTANTIATE_TEST_SUITE_P(
    Errors, LoadFailure,
    ::testing::Values(
        FailureCase{
            "LoadFailed",
            TranscribeError::load_failed(velmarin::domain::ModelId("large-v3"), "out of memory"),
            "the model could not be loaded onto it"},
        FailureCase{"NotInstalled",
                    TranscribeError::not_installed(velmarin::domain::ModelId("large-v3")),
                    "model large-v3 is not installed"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ArrangeCardsTest, ATargetThatFailedIsTriedAgainAtTheNextApplication) {
    Rig rig({graphics("a")});
    rig.engine->failing_targets.insert_or_assign(
        LaneTarget::card(id("pci-a")),
        TranscribeError::load_failed(velmarin::domain::ModelId("m"), "cause"));
    // The only card fails to load, so the lanes are set to an empty list, which the log shows as
    // the bare call name.
    rig.cards->start();
    EXPECT_EQ(rig.log->calls_starting("lanes.set_lanes"),
              std::vector<std::string>{"lanes.set_lanes"});

    // The engine now accepts the card. The next application has to try the load again and clear
    // the remembered failure, rather than skip a target that failed before.
    rig.engine->failing_targets.clear();
    rig.cards->apply(settings_with({}));

    EXPECT_EQ(rig.log->calls_starting("lanes.set_lanes").back(), "lanes.set_lanes pci-a:4");
    EXPECT_EQ(rig.cards->view().cards[0].failure, std::nullopt);
}

TEST_F(ArrangeCardsTest, ChangesPublishedDuringAnApplicationAreAppliedOnceWithTheLatestValue) {
    Rig rig({graphics("a"), graphics("b")});
    rig.store->store(settings_with({.formatting = FormattingChoice::processor()}));
    rig.cards->start();
    rig.log->clear();

    // Closed before the loop starts, so that its first application is caught inside set_lanes.
    rig.lane_control->set_lanes_gate.close();
    std::jthread follow([&](std::stop_token stop) { rig.cards->run(stop); });
    // From here until the gate opens an application is known to be under way, so the three changes
    // below are published in the middle of it.
    rig.lane_control->set_lanes_gate.wait_until_held();

    using velmarin::app::CardChange;
    ASSERT_TRUE(rig.cards->change(CardChange::off(id("pci-a"), false)));
    // Confirmed with true because pci-a is already off, which makes pci-b the last speech card.
    ASSERT_TRUE(rig.cards->change(CardChange::off(id("pci-b"), true)));
    // The three changes end with a on and b off. The steps between, b alone and then no card, must
    // not reach the lanes: one set_lanes with pci-a:4 is expected.
    ASSERT_TRUE(rig.cards->change(CardChange::on(id("pci-a"))));
    rig.lane_control->set_lanes_gate.open();

    // A later change with a plan of its own marks the end of the applications that came before.
    rig.log->wait_for("lanes.set_lanes pci-a:4");
    ASSERT_TRUE(rig.cards->change(CardChange::on(id("pci-b"))));
    // Waits for the second such line, as the held first application already wrote one.
    rig.log->wait_for("lanes.set_lanes pci-a:4,pci-b:4", 2);
    follow.request_stop();
    follow.join();

    EXPECT_EQ(
        rig.log->calls_starting("lanes.set_lanes"),
        (std::vector<std::string>{"lanes.set_lanes pci-a:4,pci-b:4", "lanes.set_lanes pci-a:4",
                                  "lanes.set_lanes pci-a:4,pci-b:4"}));
}

// Uses a plain thread and an event in place of a jthread, since the test has to notice a loop that
// does not end, and a join cannot time out.
TEST_F(ArrangeCardsTest, TheFollowLoopEndsWhenStopIsAsked) {
    Rig rig({graphics("a")});
    rig.cards->start();
    std::stop_source stop;
    velmarin::testing::Event ended;
    std::thread follow([&] {
        rig.cards->run(stop.get_token());
        ended.notify();
    });
    // The loop has applied the arrangement and now waits for a change.
    rig.log->wait_for("lanes.set_lanes pci-a:4", 2);

    stop.request_stop();
    if (!ended.wait()) {
        // Joining a loop that does not end would hang the test instead of failing it.
        ADD_FAILURE() << "the follow loop did not end within the limit after its stop";
        // _Exit need not flush the stdio buffers, so the failure text is written out first. It
        // also skips destructors, among them that of the still joinable thread, which would call
        // std::terminate.
        std::fflush(nullptr);
        std::_Exit(EXIT_FAILURE);
    }
    follow.join();
    EXPECT_EQ(rig.log->calls_starting("lanes.set_lanes"),
              (std::vector<std::string>{"lanes.set_lanes pci-a:4", "lanes.set_lanes pci-a:4"}))
        << "nothing is applied on the way out";
}

TEST_F(ArrangeCardsTest, AStopWhileACardDrainsLeavesItsModelsLoaded) {
    Rig rig({graphics("a"), graphics("b")});
    rig.store->store(settings_with({.formatting = FormattingChoice::processor()}));
    rig.cards->start();
    // From now on a drain does not finish, which keeps the loop waiting at that point until it is
    // stopped.
    rig.lane_control->hold_drains();
    std::jthread follow([&](std::stop_token stop) { rig.cards->run(stop); });
    // The first line comes from start and the second from the loop, so the loop has finished
    // setting its lanes before the change is made.
    rig.log->wait_for("lanes.set_lanes pci-a:4,pci-b:4", 2);

    ASSERT_TRUE(rig.cards->change(velmarin::app::CardChange::off(id("pci-a"), false)));
    // The stop has to arrive during the drain, so the test waits until the drain has been asked
    // for.
    rig.log->wait_for("lanes.drained pci-a");
    follow.request_stop();
    follow.join();

    EXPECT_TRUE(rig.log->calls_starting("whisper.cpp.unload").empty())
        << "decodes may still run there";
    // The application ends at the drain: neither the unload nor the placing of the layout pass
    // that would follow is carried out.
    EXPECT_EQ(rig.log->calls().back(), "lanes.drained pci-a");
}

TEST_F(ArrangeCardsTest, StartNotesNewAndMissingCardsAndWritesTheSeenListBack) {
    Rig rig({graphics("a"), graphics("b")});
    // Cards c and d are both absent from this machine. The last field tells whether a card was on
    // when last seen, so c counts as missing and d does not; b is not in the list and is therefore
    // new.
    rig.store->store({.choices = {.off = {id("pci-d")}},
                      .seen = {{id("pci-a"), "Card a", true},
                               {id("pci-c"), "Card c", true},
                               {id("pci-d"), "Card d", false}}});

    rig.cards->start();

    EXPECT_EQ(rig.cards->missing(), (std::vector<MissingCard>{{id("pci-c"), "Card c"}}))
        << "a card that was off is not missed";
    // The list gains b and keeps both absent cards, so c can still be reported as missing at a
    // later start.
    EXPECT_EQ(rig.store->stored().seen, (std::vector<SeenCard>{{id("pci-a"), "Card a", true},
                                                               {id("pci-b"), "Card b", true},
                                                               {id("pci-c"), "Card c", true},
                                                               {id("pci-d"), "Card d", false}}));
    const auto view = rig.cards->view();
    ASSERT_EQ(view.cards.size(), 2u);
    EXPECT_FALSE(view.cards[0].is_new);
    EXPECT_TRUE(view.cards[1].is_new);
    EXPECT_EQ(view.missing, rig.cards->missing());
}

TEST_F(ArrangeCardsTest, OnAFirstStartEveryCardIsNew) {
    Rig rig({graphics("a"), graphics("b")});
    rig.cards->start();

    EXPECT_TRUE(rig.cards->missing().empty());
    for (const auto& card : rig.cards->view().cards) {
        // Newness is judged against the list as it was before start wrote it back; otherwise no
        // card would be new here.
        EXPECT_TRUE(card.is_new) << card.card.id.text();
    }
    EXPECT_EQ(rig.store->stored().seen, (std::vector<SeenCard>{{id("pci-a"), "Card a", true},
                                                               {id("pci-b"), "Card b", true}}));
}

TEST_F(ArrangeCardsTest, ASaveThatFailsAtStartIsLoggedAndTheArrangementStillApplied) {
    Rig rig({graphics("a")});
    // A refused save costs only the updated list. It is logged at debug level and start goes on to
    // set the lanes.
    rig.store->refuse_saves("this server was started with --card-order");

    rig.cards->start();

    const auto logged = sink->with_message("the card settings were not written back");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, log::Level::Debug);
    EXPECT_EQ(logged[0].field("error"), "this server was started with --card-order");
    EXPECT_EQ(rig.log->calls_starting("lanes.set_lanes"),
              std::vector<std::string>{"lanes.set_lanes pci-a:4"});
}

TEST_F(ArrangeCardsTest, WithoutAFormattingRuntimeTheLayoutPassIsNeverPlaced) {
    // facts(false) describes a server without a formatting runtime. Even an explicit choice of a
    // card then places nothing.
    Rig rig({graphics("a"), graphics("b")}, facts(false));
    rig.cards->start();
    rig.cards->apply(settings_with({.formatting = FormattingChoice::card(id("pci-a"))}));

    EXPECT_TRUE(rig.log->calls_starting("formatting.place").empty());
    // The placement is not attempted, so there is no refusal to warn about either.
    EXPECT_TRUE(sink->with_message("the layout pass stays where it is").empty());
}

TEST_F(ArrangeCardsTest, ARefusedPlacementIsLoggedAndTheArrangementKeepsItsFormattingCard) {
    Rig rig({graphics("a"), graphics("b")});
    rig.formatter->refuse_with(velmarin::domain::InstructError::no_device("Card b"));

    rig.cards->start();

    const auto logged = sink->with_message("the layout pass stays where it is");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, log::Level::Warn);
    EXPECT_EQ(logged[0].field("error"), "this instruct runtime has no device matching Card b");
    // The view shows the card that was planned for the layout pass, even though the formatter
    // refused to move there.
    ASSERT_TRUE(rig.cards->view().formatting_card);
    EXPECT_EQ(rig.cards->view().formatting_card->id, id("pci-b"));
}

TEST_F(ArrangeCardsTest, AViewBeforeAnyApplicationIsPlannedFromTheCurrentSettings) {
    Rig rig({graphics("a"), graphics("b")});

    const auto view = rig.cards->view();

    ASSERT_EQ(view.cards.size(), 2u);
    EXPECT_EQ(view.cards[0].role, CardRole::speech(4));
    // With two usable cards and the automatic choice, the first takes speech and the last takes
    // the layout pass.
    EXPECT_EQ(view.cards[1].role, CardRole::of(CardRole::Kind::Formatting));
    EXPECT_EQ(view.formatting, FormattingChoice::automatic());
    EXPECT_TRUE(view.formatting_available);
    EXPECT_TRUE(rig.log->calls().empty()) << "nothing is applied by a view";
}

TEST_F(ArrangeCardsTest, AViewWarnsWhenTheChosenCardDoesNotRunTheLayoutPass) {
    Rig rig({graphics("a"), graphics("b")});
    // Asks for the layout pass on a card that is switched off at the same time, so the choice
    // cannot be met. The warning names the possible causes without picking one.
    rig.store->store(
        settings_with({.off = {id("pci-a")}, .formatting = FormattingChoice::card(id("pci-a"))}));
    rig.cards->start();

    EXPECT_EQ(rig.cards->view().warning,
              "pci-a is not running the layout pass; it is turned off, too small for the model, "
              "or no longer in this machine");
}

TEST_F(ArrangeCardsTest, AViewShowsTheSchedulersGroups) {
    Rig rig({graphics("a"), graphics("b")});
    rig.store->fix("--card-order");
    rig.cards->start();
    velmarin::app::SchedulerLoad load;
    // The groups are listed with b before a, the reverse of the view, so the figures have to be
    // matched by target and not by position. The last field is false for b, which the view shows
    // as draining.
    load.cards = {{LaneTarget::card(id("pci-b")), 4, 1, false},
                  {LaneTarget::card(id("pci-a")), 4, 3, true},
                  {LaneTarget::processor(), 2, 1, true}};
    rig.lane_control->set_load(load);

    const auto view = rig.cards->view();

    ASSERT_EQ(view.cards.size(), 2u);
    EXPECT_EQ(view.cards[0].running, 3u);
    EXPECT_FALSE(view.cards[0].draining);
    EXPECT_EQ(view.cards[1].running, 1u);
    EXPECT_TRUE(view.cards[1].draining);
    // The processor's group does not appear among the cards; its 2 lanes with 1 running are
    // reported on their own.
    EXPECT_EQ(view.processor, (velmarin::app::ProcessorLanes{2, 1}));
    EXPECT_EQ(view.fixed_by, "--card-order");
}

}  // namespace
