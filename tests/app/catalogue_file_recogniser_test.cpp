/*
 * Checks that a path on disk is matched to a catalogue entry by its name and by whether it is a
 * file or a directory. The fixture builds a recogniser over a fixed in-memory catalogue and gives
 * each test a scratch directory. Tests create files, directories or links there, pass their paths
 * to the recogniser, and compare the model it answers, or its absence, with the entry.
 */
#include "app/catalogue_file_recogniser.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using velmarin::app::CatalogueEntry;
using velmarin::app::CatalogueUnpack;
using velmarin::app::ModelCatalogue;
using velmarin::app::recognise_catalogue_file;
using velmarin::domain::EngineId;
using velmarin::domain::ModelFile;
using velmarin::domain::ModelId;
using velmarin::domain::ModelKind;

namespace fs = std::filesystem;

class ListCatalogue final : public ModelCatalogue {
  public:
    explicit ListCatalogue(std::vector<CatalogueEntry> entries) : entries_(std::move(entries)) {}
    // The span views entries_ without copying, so it is valid only while this catalogue lives. The
    // vector is not changed after construction.
    std::span<const CatalogueEntry> entries() const override { return entries_; }
    std::optional<CatalogueEntry> find(const ModelId& id) const override {
        for (const auto& entry : entries_) {
            if (entry.id == id) {
                return entry;
            }
        }
        return std::nullopt;
    }

  private:
    std::vector<CatalogueEntry> entries_;
};

CatalogueEntry entry(const std::string& id, const std::string& file_name,
                     ModelKind kind = ModelKind::Transcription) {
    CatalogueEntry e;
    e.id = ModelId(id);
    // The engine follows the kind: Transcription gives "whisper.cpp", any other kind "llama.cpp".
    // archive() overwrites it afterwards.
    e.engine = EngineId(kind == ModelKind::Transcription ? "whisper.cpp" : "llama.cpp");
    e.file_name = file_name;
    e.kind = kind;
    return e;
}

CatalogueEntry archive(const std::string& id, const std::string& directory) {
    auto e = entry(id, directory + ".tar.bz2");
    e.engine = EngineId("other");
    // The directory name differs from file_name: "parakeet-v2" is expected on disk, while
    // file_name is "parakeet-v2.tar.bz2".
    e.unpack = CatalogueUnpack{.directory = directory, .files = {}, .unpacked_bytes = 0};
    return e;
}

class CatalogueFileRecogniserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's files.
        // Tests within one process share the path.
        dir_ = fs::temp_directory_path() / ("velmarin-recognise-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        // Two entries share "ggml-large-v3.bin" so that the order of the catalogue decides between
        // them: "large-v3" must win over "large-v3-again".
        recogniser_ = recognise_catalogue_file(std::make_shared<ListCatalogue>(std::vector{
            entry("large-v3", "ggml-large-v3.bin"),
            entry("large-v3-again", "ggml-large-v3.bin"),
            entry("qwen", "qwen2.5-3b.gguf", ModelKind::Instruct),
            archive("parakeet", "parakeet-v2"),
        }));
    }
    // Leftovers would reach the next test in this process: a kept "qwen2.5-3b.gguf" would break
    // the check that expects it missing.
    void TearDown() override { fs::remove_all(dir_); }

    fs::path file(const std::string& name) {
        // The temporary stream closes at the end of this statement, so the byte is written before
        // the path is returned.
        std::ofstream(dir_ / name) << "x";
        return dir_ / name;
    }
    fs::path directory(const std::string& name) {
        fs::create_directories(dir_ / name);
        return dir_ / name;
    }

    fs::path dir_;
    std::shared_ptr<velmarin::domain::ModelRecogniser> recogniser_;
};

TEST_F(CatalogueFileRecogniserTest, AFileNamedAsAnEntryIsThatEntrysModelTheFirstInOrder) {
    const auto path = file("ggml-large-v3.bin");
    EXPECT_EQ(recogniser_->recognise(path), (ModelFile{.id = ModelId("large-v3"),
                                                       .engine = EngineId("whisper.cpp"),
                                                       .path = path,
                                                       .kind = ModelKind::Transcription}));
    const auto instruct = recogniser_->recognise(file("qwen2.5-3b.gguf"));
    ASSERT_TRUE(instruct.has_value());
    EXPECT_EQ(instruct->kind, ModelKind::Instruct);
    EXPECT_EQ(instruct->engine, EngineId("llama.cpp"));
}

TEST_F(CatalogueFileRecogniserTest, AnArchiveEntryIsItsUnpackedDirectoryNotAFile) {
    const auto unpacked = recogniser_->recognise(directory("parakeet-v2"));
    ASSERT_TRUE(unpacked.has_value());
    EXPECT_EQ(unpacked->id, ModelId("parakeet"));
    EXPECT_EQ(unpacked->engine, EngineId("other"));
    // The directory must go first, since a file of the same name cannot be created while it
    // stands.
    fs::remove_all(dir_ / "parakeet-v2");
    EXPECT_EQ(recogniser_->recognise(file("parakeet-v2")), std::nullopt);
}

TEST_F(CatalogueFileRecogniserTest, ADirectoryNamedAsAFileEntryIsNotAModel) {
    EXPECT_EQ(recogniser_->recognise(directory("ggml-large-v3.bin")), std::nullopt);
}

TEST_F(CatalogueFileRecogniserTest, OtherNamesMissingPathsAndNamesThatAreNotUtf8AreNotModels) {
    EXPECT_EQ(recogniser_->recognise(file("GGML-large-v3.bin")), std::nullopt);
    EXPECT_EQ(recogniser_->recognise(dir_ / "qwen2.5-3b.gguf"), std::nullopt);  // not created
    // The byte 0xff never occurs in valid UTF-8.
    EXPECT_EQ(recogniser_->recognise(file("ggml-large-v3\xff.bin")), std::nullopt);
}

TEST_F(CatalogueFileRecogniserTest, ALinkToAFileCountsAsTheFile) {
    const auto target = file("elsewhere.bin");
    // Only the link bears a catalogue name; "elsewhere.bin" matches no entry, so a match must come
    // from the link's own name.
    fs::create_symlink(target, dir_ / "ggml-large-v3.bin");
    const auto linked = recogniser_->recognise(dir_ / "ggml-large-v3.bin");
    ASSERT_TRUE(linked.has_value());
    EXPECT_EQ(linked->id, ModelId("large-v3"));
}

}  // namespace
