/*
 * Checks how the catalogue, the model directory and the provisioner are combined into one list of
 * models and into the ensure, verify and delete operations. A listing starts from the catalogue
 * rows in catalogue order, marks those whose id the store also reports, adds partial download
 * sizes for the rest, and appends store files the catalogue does not know. The three operations
 * first require the id to be in the catalogue, and only then reach the provisioner. Each test
 * scripts the fakes after the use case is built, so the use case must consult them on every call
 * rather than at construction.
 */
#include "app/usecase/manage_models.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/model_catalogue_fake.hpp"
#include "fakes/model_provisioner_fake.hpp"
#include "fakes/model_store_fake.hpp"

namespace {

using velmarin::app::CatalogueEntry;
using velmarin::app::InstallProgress;
using velmarin::app::InstallStage;
using velmarin::app::ManageModels;
using velmarin::app::ModelRow;
using velmarin::app::testing::FakeModelCatalogue;
using velmarin::app::testing::FakeModelProvisioner;
using velmarin::app::testing::FakeModelStore;
using velmarin::domain::EngineId;
using velmarin::domain::ModelFile;
using velmarin::domain::ModelId;
using velmarin::domain::ModelKind;
using velmarin::domain::ProvisionError;
using velmarin::domain::TranscribeError;

// Builds a catalogue entry whose texts all derive from the id, so an expected row can be written
// out from the id alone. The file name becomes "small.bin" for "small", while the store tests use
// "ggml-small.bin": rows have to be joined by id, not by file name.
CatalogueEntry entry(const char* id, ModelKind kind, std::uint64_t size) {
    CatalogueEntry made;
    made.id = ModelId(id);
    made.engine = EngineId(kind == ModelKind::Transcription ? "whisper.cpp" : "llama.cpp");
    made.display_name = std::string("Model ") + id;
    made.description = std::string("About ") + id;
    made.file_name = std::string(id) + ".bin";
    made.sha256 = std::string(64, 'a');
    made.needed_ram = "3.5 Go Ram";
    made.size_bytes = size;
    made.kind = kind;
    // Exactly one id is recommended, which lets a test see the flag carried through to its row.
    made.recommended = std::string(id) == "small";
    return made;
}

// Describes a model the store reports as present. No file is created here, so a path is only
// measurable when the test itself writes it.
ModelFile file(const char* id, const std::filesystem::path& path,
               ModelKind kind = ModelKind::Transcription) {
    return ModelFile{ModelId(id),
                     EngineId(kind == ModelKind::Transcription ? "whisper.cpp" : "llama.cpp"), path,
                     kind};
}

// Keeps the row order, because the tests compare order as well as membership.
std::vector<std::string> ids(const std::vector<ModelRow>& rows) {
    std::vector<std::string> found;
    for (const auto& row : rows) {
        found.push_back(row.id.text());
    }
    return found;
}

// Five entries with the two kinds interleaved, so that filtering by kind has to skip rows in the
// middle and still keep catalogue order.
class ManageModelsTest : public ::testing::Test {
  protected:
    // The default member initializers below run before this body, so the fakes already exist when
    // it fills them.
    ManageModelsTest() {
        catalogue->catalogue = {entry("tiny", ModelKind::Transcription, 75),
                                entry("small", ModelKind::Transcription, 466),
                                entry("qwen", ModelKind::Instruct, 4'000),
                                entry("large-v3", ModelKind::Transcription, 3'100),
                                entry("mistral", ModelKind::Instruct, 5'000)};
        // "mistral" is left out on purpose: a model without a partial download must be listed with
        // 0 bytes downloaded.
        provisioner->partial = {{"tiny", 10}, {"small", 20}, {"qwen", 30}, {"large-v3", 40}};
    }

    std::shared_ptr<FakeModelCatalogue> catalogue = std::make_shared<FakeModelCatalogue>();
    std::shared_ptr<FakeModelStore> store = std::make_shared<FakeModelStore>();
    std::shared_ptr<FakeModelProvisioner> provisioner = std::make_shared<FakeModelProvisioner>();
    // Declared after the three fakes because members are initialized in declaration order and this
    // one takes their pointers.
    ManageModels manage{catalogue, store, provisioner};
};

TEST_F(ManageModelsTest, AnEmptyDirectoryListsTheCatalogueWithItsInterruptedDownloads) {
    const auto rows = manage.list(std::nullopt).value();

    EXPECT_EQ(ids(rows),
              (std::vector<std::string>{"tiny", "small", "qwen", "large-v3", "mistral"}));
    // In catalogue order, matching the partial sizes of the fixture, with the last 0 for
    // "mistral".
    const std::uint64_t downloaded[] = {10, 20, 30, 40, 0};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_FALSE(rows[i].installed);
        EXPECT_FALSE(rows[i].removable);
        EXPECT_EQ(rows[i].downloaded_bytes, downloaded[i]);
    }
    const auto& small = rows[1];
    // Compares the whole row, so a field that is dropped or swapped between catalogue and row
    // shows up here.
    EXPECT_EQ(small, (ModelRow{.id = ModelId("small"),
                               .engine = EngineId("whisper.cpp"),
                               .display_name = "Model small",
                               .description = "About small",
                               .needed_ram = "3.5 Go Ram",
                               .size_bytes = 466,
                               .downloaded_bytes = 20,
                               .kind = ModelKind::Transcription,
                               .recommended = true,
                               .installed = false,
                               .removable = false}));
    // One question per catalogue row, since none of the five is installed.
    EXPECT_EQ(provisioner->partials_asked.size(), 5U);
}

// Both halves keep the relative order of the catalogue: "qwen" sits between "small" and "large-v3"
// there and simply disappears from the second list.
TEST_F(ManageModelsTest, TheFilterKeepsOneKind) {
    EXPECT_EQ(ids(manage.list(ModelKind::Instruct).value()),
              (std::vector<std::string>{"qwen", "mistral"}));
    EXPECT_EQ(ids(manage.list(ModelKind::Transcription).value()),
              (std::vector<std::string>{"tiny", "small", "large-v3"}));
}

TEST_F(ManageModelsTest, AnInstalledCatalogueModelIsRemovableAndNotListedTwice) {
    store->files = {file("small", "/models/ggml-small.bin")};

    const auto rows = manage.list(std::nullopt).value();

    // Still five: the store's "small" is merged into the catalogue row instead of adding a sixth.
    EXPECT_EQ(rows.size(), 5U);
    EXPECT_TRUE(rows[1].installed);
    EXPECT_TRUE(rows[1].removable);
    // The fixture has 20 partial bytes for "small", but once the model is installed they are not
    // looked up, so the row shows 0.
    EXPECT_EQ(rows[1].downloaded_bytes, 0U);
    EXPECT_EQ(rows[1].size_bytes, 466U) << "the catalogue's size, not the file's";
    EXPECT_EQ(std::ranges::count(provisioner->partials_asked, ModelId("small")), 0);
}

// "Small" and "small" are different models, so the catalogue row stays uninstalled and the file
// gets a row of its own at the end.
TEST_F(ManageModelsTest, InstalledMeansTheIdMatchesByteForByte) {
    store->files = {file("Small", "/models/ggml-Small.bin")};
    const auto rows = manage.list(std::nullopt).value();
    EXPECT_FALSE(rows[1].installed);
    EXPECT_EQ(ids(rows).back(), "Small");
}

TEST_F(ManageModelsTest, AFilePlacedByHandFollowsTheCatalogueRows) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / "manage-models-by-hand";
    std::filesystem::create_directories(dir);
    const auto custom = dir / "ggml-custom.bin";
    // The temporary stream closes at the end of this statement, so all 1234 bytes are on disk
    // before the listing measures the file.
    std::ofstream(custom, std::ios::binary) << std::string(1234, 'x');
    // Three files unknown to the catalogue: one that exists with a known size, one that does not
    // exist, and one of the other kind for the filter.
    store->files = {file("custom", custom), file("gone", dir / "ggml-gone.bin"),
                    file("notes", dir / "notes.gguf", ModelKind::Instruct)};

    const auto rows = manage.list(std::nullopt).value();

    ASSERT_EQ(ids(rows), (std::vector<std::string>{"tiny", "small", "qwen", "large-v3", "mistral",
                                                   "custom", "gone", "notes"}));
    // With no catalogue entry to draw on, the id serves as display name, the texts stay empty and
    // the size comes from the file itself. The row is installed but not removable, because
    // deletion is limited to catalogue models.
    EXPECT_EQ(rows[5], (ModelRow{.id = ModelId("custom"),
                                 .engine = EngineId("whisper.cpp"),
                                 .display_name = "custom",
                                 .description = "",
                                 .needed_ram = "",
                                 .size_bytes = 1234,
                                 .downloaded_bytes = 0,
                                 .kind = ModelKind::Transcription,
                                 .recommended = false,
                                 .installed = true,
                                 .removable = false}));
    EXPECT_EQ(rows[6].size_bytes, 0U) << "a file that cannot be measured";
    // The filter applies to the appended files too, so "custom" and "gone" drop out while "notes"
    // stays.
    EXPECT_EQ(ids(manage.list(ModelKind::Instruct).value()),
              (std::vector<std::string>{"qwen", "mistral", "notes"}));
    std::filesystem::remove_all(dir);
}

// The store has both a file and an error set, and the error must win. Listing the catalogue alone
// would show "small" as not installed and invite a second download.
TEST_F(ManageModelsTest, ADirectoryThatCannotBeListedIsItsErrorNotACatalogueWithNothingInstalled) {
    store->files = {file("small", "/models/ggml-small.bin")};
    store->list_error = TranscribeError::listing_failed("Too many open files");

    EXPECT_EQ(manage.list(std::nullopt).error(), *store->list_error);
    EXPECT_EQ(manage.list(ModelKind::Instruct).error(), *store->list_error);
}

TEST_F(ManageModelsTest, EnsuringWhileTheDirectoryCannotBeListedFetchesNothing) {
    store->files = {file("small", "/models/ggml-small.bin")};
    store->list_error = TranscribeError::listing_failed("Input/output error");

    const auto result = manage.ensure(ModelId("small"), [](const InstallProgress&) {}, {});

    // The listing error changes type on its way out: its message is kept behind a prefix that says
    // which step failed.
    EXPECT_EQ(result.error(), ProvisionError::unavailable(
                                  "the model directory could not be listed: Input/output error"));
    // Not knowing whether the model is there counts as a reason to stop, not as its absence.
    EXPECT_TRUE(provisioner->installs.empty());
}

TEST_F(ManageModelsTest, EnsuringAnInstalledModelReportsItDoneWithoutFetching) {
    store->files = {file("small", "/models/ggml-small.bin")};
    std::vector<InstallProgress> reported;

    const auto result = manage.ensure(
        ModelId("small"), [&](const InstallProgress& step) { reported.push_back(step); }, {});

    ASSERT_TRUE(result.has_value());
    // A single final report with both counts at the catalogue size of 466, so a caller waiting for
    // Done is served the same way as after a real installation.
    EXPECT_EQ(reported, (std::vector<InstallProgress>{{466, 466, InstallStage::Done}}));
    EXPECT_TRUE(provisioner->installs.empty());
}

TEST_F(ManageModelsTest, EnsuringAMissingModelInstallsItWithTheCallersProgressAndToken) {
    // The fake replays these two steps and then fails, which shows that progress reaches the
    // caller even when the installation does not succeed.
    provisioner->install_progress = {{100, 466, InstallStage::Downloading},
                                     {466, 466, InstallStage::Verifying}};
    provisioner->install_error = ProvisionError::network("connection reset");
    std::stop_source cancel;
    std::vector<InstallProgress> reported;

    const auto result = manage.ensure(
        ModelId("small"), [&](const InstallProgress& step) { reported.push_back(step); },
        cancel.get_token());

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ProvisionError::network("connection reset"));
    EXPECT_EQ(provisioner->installs, std::vector{ModelId("small")});
    // Equality with the script also proves that ensure adds no Done step of its own after a
    // failure.
    EXPECT_EQ(reported, provisioner->install_progress);
    // Stopping after the call still shows in the token the provisioner received, because a token
    // shares its state with its source. A fresh or default token passed on instead would stay
    // unstopped.
    cancel.request_stop();
    EXPECT_TRUE(provisioner->install_tokens.front().stop_requested());
}

TEST_F(ManageModelsTest, OnlyCatalogueModelsCanBeEnsuredVerifiedOrDeleted) {
    // The model is present in the directory, so the refusals below can only come from its absence
    // in the catalogue.
    store->files = {file("custom", "/models/ggml-custom.bin")};
    const auto refusal = ProvisionError::not_in_catalogue(ModelId("custom"));

    const auto ensured = manage.ensure(ModelId("custom"), [](const InstallProgress&) {}, {});
    const auto verified = manage.verify(ModelId("custom"));
    const auto deleted = manage.delete_model(ModelId("custom"));

    EXPECT_EQ(ensured.error(), refusal);
    EXPECT_EQ(verified.error(), refusal);
    EXPECT_EQ(deleted.error(), refusal);
    // All three operations are refused before the provisioner hears of them.
    EXPECT_TRUE(provisioner->installs.empty());
    EXPECT_TRUE(provisioner->verifies.empty());
    EXPECT_TRUE(provisioner->removes.empty());
}

TEST_F(ManageModelsTest, VerifyAndDeleteAnswerWhatTheProvisionerAnswers) {
    // A false answer is a successful check with a negative result, distinct from the error case
    // further down.
    provisioner->verify_answer = false;
    provisioner->remove_answer = 466;
    // The store is empty here, so neither verify nor delete requires the model to be listed as
    // installed first.
    EXPECT_EQ(manage.verify(ModelId("small")), false);
    EXPECT_EQ(manage.delete_model(ModelId("small")), 466U);

    provisioner->verify_answer = std::unexpected(ProvisionError::io("permission denied"));
    provisioner->remove_answer = std::unexpected(ProvisionError::io("busy"));
    EXPECT_EQ(manage.verify(ModelId("small")).error(), ProvisionError::io("permission denied"));
    EXPECT_EQ(manage.delete_model(ModelId("small")).error(), ProvisionError::io("busy"));
    // Two entries: the failed removal was passed on as well, and was not retried.
    EXPECT_EQ(provisioner->removes, (std::vector{ModelId("small"), ModelId("small")}));
}

}  // namespace
