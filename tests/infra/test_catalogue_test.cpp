/*
 * Feeds JSON text through a temporary file into the catalogue loader and checks the entries or the
 * refusal that come back. The fixture owns the file's path, its helper writes and loads in one
 * step, and teardown deletes the file. One test follows the fields that get defaults according to
 * the entry's kind; the other passes input that must yield an error.
 */
#include "infra/test_catalogue.hpp"

#ifdef VELMARIN_TEST_HOOKS

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace {

using namespace velmarin;

class TestCatalogue : public ::testing::Test {
  protected:
    void TearDown() override { std::filesystem::remove(path_); }
    std::expected<std::vector<app::CatalogueEntry>, std::string> load(const std::string& text) {
        // The unnamed stream is destroyed at the end of this statement, so the text is flushed and
        // closed before the loader opens the file.
        std::ofstream(path_) << text;
        return infra::load_test_catalogue(path_);
    }
    // The process id keeps test processes running side by side from overwriting each other's file.
    std::filesystem::path path_ = std::filesystem::temp_directory_path() /
                                  ("velmarin-catalogue-" + std::to_string(::getpid()) + ".json");
};

TEST_F(TestCatalogue, FillsTheDefaultsByKind) {
    const auto entries = load(R"([
      {"id": "tiny", "file_name": "ggml-tiny.bin", "urls": ["http://127.0.0.1:1/a"],
       "sha256": "ab", "size_bytes": 12, "kind": 0},
      {"id": "fmt", "file_name": "fmt.tar.bz2", "urls": [], "sha256": "cd", "size_bytes": 3,
       "kind": 1, "display_name": "Formatter", "recommended": true,
       "archive": {"directory": "fmt", "files": [["a.gguf", "ef"]], "unpacked_bytes": 9}}
    ])");
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 2U);
    const auto& speech = (*entries)[0];
    EXPECT_EQ(speech.id.text(), "tiny");
    EXPECT_EQ(speech.engine.text(), "whisper.cpp");
    // The first entry gives no display_name, so its id is expected in that place.
    EXPECT_EQ(speech.display_name, "tiny");
    EXPECT_EQ(speech.size_bytes, 12U);
    EXPECT_FALSE(speech.unpack);
    const auto& instruct = (*entries)[1];
    EXPECT_EQ(instruct.engine.text(), "llama.cpp");
    EXPECT_EQ(instruct.kind, domain::ModelKind::Instruct);
    EXPECT_TRUE(instruct.recommended);
    ASSERT_TRUE(instruct.unpack);
    EXPECT_EQ(instruct.unpack->directory, "fmt");
    EXPECT_EQ(instruct.unpack->files.at(0).first, "a.gguf");
    EXPECT_EQ(instruct.unpack->unpacked_bytes, 9U);
}

TEST_F(TestCatalogue, RefusesWhatIsNotACatalogue) {
    // In order: an object instead of an array, an entry with only an id, text that does not parse,
    // and a complete entry whose kind is 2, where the test above uses 0 and 1.
    for (const char* text : {"{}", "[{\"id\": \"x\"}]", "not json",
                             R"([{"id": "x", "file_name": "f", "urls": [], "sha256": "s",
                                  "size_bytes": 1, "kind": 2}])"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(load(text));
    }
    EXPECT_FALSE(infra::load_test_catalogue(path_.string() + ".missing"));
}

}  // namespace

#endif
