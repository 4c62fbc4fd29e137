#include "asr_whisper/residency.hpp"

#include <gtest/gtest.h>

#include "asr_whisper/engine.hpp"
#include "support.hpp"

namespace velmarin::asr {
namespace {

using domain::LaneTarget;
using domain::ModelId;

LaneTarget card(const char* id) {
    return LaneTarget::card(*domain::CardId::parse(id));
}

class Residency : public ::testing::Test {
  protected:
    Residency() : build_(""), runtime_(*WhisperRuntime::load(build_.dir())) {}

    ResidentModels::Entry open(const char* model) {
        domain::ModelFile file{ModelId(model), domain::EngineId("whisper.cpp"),
                               std::string("/models/") + model + ".bin",
                               domain::ModelKind::Transcription};
        return std::make_shared<ResidentModel>(
            runtime_, *open_model_context(*runtime_, file.path, false, 0), file);
    }

    static std::vector<std::pair<std::string, std::string>> keys(
        const std::vector<ResidentModels::Entry>& entries) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& e : entries) {
            out.emplace_back(e->model().id.text(), e->model().path.string());
        }
        return out;
    }

    // Declared before runtime_, so it is destroyed after it: the library is let go before its
    // directory is removed.
    test::StandinBuild build_;
    std::shared_ptr<const WhisperRuntime> runtime_;
};

TEST_F(Residency, StartsWithItsOneTargetAndNoEntries) {
    ResidentModels table(LaneTarget::processor());
    EXPECT_EQ(table.targets(), std::vector<LaneTarget>{LaneTarget::processor()});
    EXPECT_TRUE(table.resident_models().empty());
    EXPECT_TRUE(table.remove_target(LaneTarget::processor()).empty());
}

// Changing the targets does not evict anything: the entry under card a outlives the call that
// drops a from the list, and remove_target is what hands it back. The answer holds only the
// additions, so going from {default, a} to {b, default} yields just b.
TEST_F(Residency, SetTargetsAnswersOnlyTheNewOnesAndKeepsEntriesOfThoseThatLeft) {
    ResidentModels table(LaneTarget::default_target());
    EXPECT_TRUE(table.set_targets({LaneTarget::default_target()}).empty());
    EXPECT_EQ(table.set_targets({LaneTarget::default_target(), card("a")}),
              std::vector<LaneTarget>{card("a")});
    table.insert(card("a"), ModelId("m"), open("m"));
    EXPECT_EQ(table.set_targets({card("b"), LaneTarget::default_target()}),
              std::vector<LaneTarget>{card("b")});
    EXPECT_TRUE(table.contains(card("a"), ModelId("m")));
    EXPECT_EQ(table.remove_target(card("a")).size(), 1U);
    EXPECT_FALSE(table.contains(card("a"), ModelId("m")));
}

// Keys sort as default, processor, a, ab, b, whatever the order of insertion. m1 sits on both b
// and a, so a's entry is the one given; m3 sits on the processor and ab, so the processor's is.
TEST_F(Residency, ResidentModelsGivesTheFirstEntryOfEachModelInKeyOrder) {
    ResidentModels table(LaneTarget::default_target());
    auto b_m1 = open("m1");
    auto default_m2 = open("m2");
    auto a_m1 = open("m1");
    auto ab_m3 = open("m3");
    table.insert(card("b"), ModelId("m1"), b_m1);
    table.insert(LaneTarget::default_target(), ModelId("m2"), default_m2);
    table.insert(card("ab"), ModelId("m3"), ab_m3);
    table.insert(card("a"), ModelId("m1"), a_m1);
    table.insert(LaneTarget::processor(), ModelId("m3"), open("m3"));
    const auto models = table.resident_models();
    ASSERT_EQ(models.size(), 3U);
    EXPECT_EQ(models[0], default_m2);
    EXPECT_NE(models[1], ab_m3);  // "processor" comes before any card
    EXPECT_EQ(models[1]->model().id, ModelId("m3"));
    EXPECT_EQ(models[2], a_m1);  // card a before card ab before card b
}

TEST_F(Residency, AReplacedEntryClosesWhenItsLastDecodeLetsGo) {
    ResidentModels table(LaneTarget::default_target());
    table.insert(LaneTarget::default_target(), ModelId("m"), open("m"));
    auto held = table.get(LaneTarget::default_target(), ModelId("m"));
    table.insert(LaneTarget::default_target(), ModelId("m"), open("m"));
    // Both contexts are live here because held still owns the replaced entry; the table owns only
    // the new one.
    EXPECT_EQ(build_.live_contexts(), 2);
    EXPECT_NE(table.get(LaneTarget::default_target(), ModelId("m")), held);
    held.reset();
    EXPECT_EQ(build_.live_contexts(), 1);
    EXPECT_EQ(table.get(card("a"), ModelId("m")), nullptr);
}

TEST_F(Residency, AnEntryKeepsTheRuntimeOpen) {
    auto entry = open("m");
    runtime_.reset();
    EXPECT_TRUE(build_.loaded());
    EXPECT_EQ(build_.live_contexts(), 1);
    // The entry holds the last reference to the runtime, so dropping it unloads the library. From
    // here only loaded() may be asked, since live_contexts() aborts when the library is not
    // loaded.
    entry.reset();
    EXPECT_FALSE(build_.loaded());
}

}  // namespace
}  // namespace velmarin::asr
