/*
 * Checks how CurateModels combines the model catalogue, the installed files, the offering policy
 * and the running installs into one list, and when it lets a model be offered or withheld. The
 * fixture wires a real ManageModels over fakes; a test sets the state of those fakes, calls the
 * use case and compares the answer. The policy fake's list of changes shows whether a refused
 * request left the policy untouched. The rule tested hardest is that withholding a transcription
 * model must leave another one installed and offered.
 */
#include "app/usecase/curate_models.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/model_catalogue_fake.hpp"
#include "fakes/model_installs_fake.hpp"
#include "fakes/model_policy_fake.hpp"
#include "fakes/model_provisioner_fake.hpp"
#include "fakes/model_store_fake.hpp"

namespace {

using velmarin::app::CatalogueEntry;
using velmarin::app::CuratedModel;
using velmarin::app::CurateModels;
using velmarin::app::InstallProgress;
using velmarin::app::InstallStage;
using velmarin::app::ManageModels;
using velmarin::app::testing::FakeModelCatalogue;
using velmarin::app::testing::FakeModelInstalls;
using velmarin::app::testing::FakeModelPolicy;
using velmarin::app::testing::FakeModelProvisioner;
using velmarin::app::testing::FakeModelStore;
using velmarin::domain::CurateError;
using velmarin::domain::EngineId;
using velmarin::domain::ModelFile;
using velmarin::domain::ModelId;
using velmarin::domain::ModelKind;
using velmarin::domain::ProvisionError;
using velmarin::domain::TranscribeError;

// The engine follows from the kind, so a transcription entry gets "whisper.cpp" and an instruct
// entry "llama.cpp".
CatalogueEntry entry(const char* id, ModelKind kind) {
    CatalogueEntry made;
    made.id = ModelId(id);
    made.engine = EngineId(kind == ModelKind::Transcription ? "whisper.cpp" : "llama.cpp");
    made.display_name = id;
    made.size_bytes = 100;
    made.kind = kind;
    return made;
}

// The id need not be in the catalogue. "custom" gives the path /models/custom and stands for a
// model that is on disk but has no catalogue entry.
ModelFile installed_file(const char* id, ModelKind kind = ModelKind::Transcription) {
    return ModelFile{ModelId(id),
                     EngineId(kind == ModelKind::Transcription ? "whisper.cpp" : "llama.cpp"),
                     std::string("/models/") + id, kind};
}

class Curate : public ::testing::Test {
  protected:
    Curate() {
        // The order matters, because the list test reads its rows by index: base is 0, small is 1
        // and qwen is 2. Two transcription models and one instruct model are enough to tell the
        // kinds apart in the withholding rule.
        catalogue->catalogue = {entry("base", ModelKind::Transcription),
                                entry("small", ModelKind::Transcription),
                                entry("qwen", ModelKind::Instruct)};
    }

    std::shared_ptr<FakeModelCatalogue> catalogue = std::make_shared<FakeModelCatalogue>();
    std::shared_ptr<FakeModelStore> store = std::make_shared<FakeModelStore>();
    std::shared_ptr<FakeModelProvisioner> provisioner = std::make_shared<FakeModelProvisioner>();
    std::shared_ptr<FakeModelPolicy> policy = std::make_shared<FakeModelPolicy>();
    std::shared_ptr<FakeModelInstalls> installs = std::make_shared<FakeModelInstalls>();
    // Declared last because its initialiser copies the pointers above. Tests can still change the
    // fakes afterwards, since the use case shares the same objects.
    CurateModels curate{std::make_shared<ManageModels>(catalogue, store, provisioner), policy,
                        installs, true};
};

// Gives each row a different state: base is installed and idle, small is halfway through an
// install, and qwen is withheld with a failed install behind it. A mix-up between rows would
// therefore show.
TEST_F(Curate, EveryRowSaysWhetherItIsOfferedAndHowItsInstallIsGoing) {
    store->files = {installed_file("base")};
    policy->withheld_ids = {ModelId("qwen")};
    // Progress and failures are keyed by the plain id text, while the policy takes ModelId values.
    installs->running["small"] = InstallProgress{40, 100, InstallStage::Downloading};
    installs->failures["qwen"] = "the download failed: connection reset";

    const auto rows = curate.list().value();

    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[0].model.id, ModelId("base"));
    EXPECT_TRUE(rows[0].model.installed);
    EXPECT_TRUE(rows[0].offered);
    EXPECT_FALSE(rows[0].installing.has_value());
    EXPECT_FALSE(rows[0].failure.has_value());
    EXPECT_EQ(rows[1].installing, (InstallProgress{40, 100, InstallStage::Downloading}));
    EXPECT_FALSE(rows[2].offered);
    EXPECT_EQ(rows[2].failure, "the download failed: connection reset");
    EXPECT_TRUE(curate.can_install());
}

// One starting state and one attempt to withhold the target; refused says whether the attempt must
// fail.
struct WithholdCase {
    const char* name;
    std::vector<ModelFile> installed;
    std::vector<ModelId> withheld;
    const char* target;
    bool refused;
};

// Inherits the fixture, so each case starts with new fakes and an empty list of policy changes.
class CurateWithhold : public Curate, public ::testing::WithParamInterface<WithholdCase> {};

TEST_P(CurateWithhold, KeepsOneTranscriptionModelOffered) {
    store->files = GetParam().installed;
    policy->withheld_ids = GetParam().withheld;

    const auto result = curate.set_offered(ModelId(GetParam().target), false);

    // A refusal must come before the policy is written, so the error alone is not enough and the
    // changes are checked too.
    if (GetParam().refused) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), CurateError::only_offered_model());
        EXPECT_TRUE(policy->changes.empty()) << "nothing may be written";
    } else {
        // The streamed message is evaluated only when the assertion fails, so error() is not
        // called on a successful result.
        ASSERT_TRUE(result.has_value()) << to_string(result.error());
        EXPECT_EQ(policy->changes.size(), 1U);
        EXPECT_FALSE(policy->is_offered(ModelId(GetParam().target)));
    }
}

// A case is refused when no other transcription model is both installed and offered. With base and
// small installed and small withheld, withholding base would leave none, so it is refused; with
// small offered it goes through. An instruct model does not count as the remaining one, yet can
// itself be withheld with no transcription model present. A file outside the catalogue, such as
// "custom", does count. With nothing installed, withholding small is still refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, CurateWithhold,
    ::testing::Values(
        WithholdCase{"TheOnlyOfferedModel", {installed_file("base")}, {}, "base", true},
        WithholdCase{"ASecondOneIsOffered",
                     {installed_file("base"), installed_file("small")},
                     {},
                     "base",
                     false},
        WithholdCase{"TheOtherIsWithheld",
                     {installed_file("base"), installed_file("small")},
                     {ModelId("small")},
                     "base",
                     true},
        WithholdCase{"TheOtherIsNotInstalled", {installed_file("base")}, {}, "base", true},
        WithholdCase{"OnlyAnInstructModelRemains",
                     {installed_file("base"), installed_file("qwen", ModelKind::Instruct)},
                     {},
                     "base",
                     true},
        WithholdCase{"AModelPlacedByHandCounts",
                     {installed_file("base"), installed_file("custom")},
                     {},
                     "base",
                     false},
        WithholdCase{"NoModelInstalledAtAll", {}, {}, "small", true},
        WithholdCase{
            "AnInstructModel", {installed_file("qwen", ModelKind::Instruct)}, {}, "qwen", false}),
    [](const auto& info) { return info.param.name; });

// Base is the sole installed model and is withheld, so no transcription model is on offer.
// Offering it must work from this state, or there would be no way back; the rule applies to
// withholding alone.
TEST_F(Curate, OfferingIsNeverHeldBackByTheLastModelTest) {
    store->files = {installed_file("base")};
    policy->withheld_ids = {ModelId("base")};
    ASSERT_TRUE(curate.set_offered(ModelId("base"), true).has_value());
    EXPECT_TRUE(policy->is_offered(ModelId("base")));
}

// Ids are compared with case, so "Base" does not match the installed "base". Two models are
// installed so that the last-model rule cannot be what causes the refusal.
TEST_F(Curate, AnUnknownModelIsRefusedBeforeThePolicyIsAsked) {
    store->files = {installed_file("base"), installed_file("small")};
    for (const bool offer : {true, false}) {
        const auto result = curate.set_offered(ModelId("Base"), offer);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), CurateError::no_such_model(ModelId("Base")));
    }
    EXPECT_TRUE(policy->changes.empty());
}

// list() hands on the store's error unchanged, while set_offered() wraps its text in a
// CurateError. Offering fails as well as withholding, because without a listing the model cannot
// be looked up.
TEST_F(Curate, NothingIsOfferedOrWithheldWhileTheDirectoryCannotBeListed) {
    store->files = {installed_file("base"), installed_file("small")};
    store->list_error = TranscribeError::listing_failed("Too many open files");
    EXPECT_EQ(curate.list().error(), *store->list_error);
    for (const bool offer : {true, false}) {
        EXPECT_EQ(curate.set_offered(ModelId("small"), offer).error(),
                  CurateError::unavailable(
                      "the model directory could not be listed: Too many open files"));
    }
    EXPECT_TRUE(policy->changes.empty());
}

// Two offered models let the request past the last-model rule, so the refusal can come from the
// policy itself. Its text must arrive unaltered inside the error.
TEST_F(Curate, APolicyRefusalIsPassedOnWithItsText) {
    store->files = {installed_file("base"), installed_file("small")};
    policy->refusal = "this deployment has no workstations to withhold anything from";
    const auto result = curate.set_offered(ModelId("small"), false);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              CurateError::policy("this deployment has no workstations to withhold anything from"));
}

// The number set on the provisioner comes back as the result for a catalogue model. "custom" has
// no catalogue entry and gets an error, even though the same answer is still set.
TEST_F(Curate, RemovingAnswersWhatDeletingAnswers) {
    provisioner->remove_answer = 100;
    EXPECT_EQ(curate.remove(ModelId("small")), 100U);
    EXPECT_EQ(curate.remove(ModelId("custom")).error(),
              ProvisionError::not_in_catalogue(ModelId("custom")));
}

// With no rows at all the answer is true, since no other model remains. With small as the single
// row, asking about base finds small and gives false, while asking about small skips its own row
// and gives true.
TEST(IsOnlyOfferedModel, LooksOnlyAtTheOtherRows) {
    EXPECT_TRUE(velmarin::app::is_only_offered_model({}, ModelId("base")));

    // All three properties are needed for a row to count as a remaining model: transcription kind,
    // installed and offered.
    CuratedModel other;
    other.model.id = ModelId("small");
    other.model.kind = ModelKind::Transcription;
    other.model.installed = true;
    other.offered = true;
    const std::vector<CuratedModel> rows{other};
    EXPECT_FALSE(velmarin::app::is_only_offered_model(rows, ModelId("base")));
    EXPECT_TRUE(velmarin::app::is_only_offered_model(rows, ModelId("small")));
}

}  // namespace
