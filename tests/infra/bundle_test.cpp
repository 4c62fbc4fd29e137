/*
 * Checks the bundle manifest from both sides: the writer by comparing its file byte for byte, the
 * reader by feeding it small variations of a valid JSON text. The fixture gives a test its own
 * scratch directory, in which writer and reader meet at the fixed name velmarin-bundle.json. The
 * first test builds a manifest, writes it and reads it back; the second puts hand-made text under
 * that name and looks at whether a manifest comes out. Within a test the file is reused, so a
 * later write replaces the earlier one.
 */
#include "infra/bundle.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace {

using namespace velmarin;
using namespace std::chrono;

// Binary mode keeps line endings as they are on disk, which the byte-for-byte comparisons rely on.
// A file that cannot be opened reads as an empty string.
std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class Bundle : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep parallel runs and tests apart. Leftovers under the
        // same name, say from a run that crashed before TearDown, are removed first.
        dir_ = std::filesystem::temp_directory_path() /
               ("velmarin-bundle-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::optional<infra::Manifest> read(const std::string& text) {
        // The unnamed stream is destroyed at the end of this statement, so the text is flushed and
        // closed before the reader opens the file.
        std::ofstream(dir_ / "velmarin-bundle.json", std::ios::binary) << text;
        return infra::read_bundle_manifest(dir_);
    }

    std::filesystem::path dir_;
};

system_clock::time_point march_second() {
    const sys_days day = year{2026} / March / 2;
    // The 700 milliseconds must vanish in the output: 14:05:09.700 is expected as 14:05:09Z, cut
    // to the second and not rounded up to 14:05:10.
    return system_clock::time_point(day) + hours(14) + minutes(5) + seconds(9) + milliseconds(700);
}

TEST_F(Bundle, WritesTheManifestInItsLayout) {
    app::CatalogueEntry entry;
    entry.id = domain::ModelId("large-v3");
    // The quotes in the name make the writer escape them, and the size below is above 2147483647,
    // so it would not survive a signed 32-bit integer.
    entry.display_name = "High-quality \"model\"";
    entry.file_name = "ggml-large-v3.bin";
    entry.sha256 = std::string(64, 'a');
    entry.size_bytes = 3'095'033'483;
    const std::vector<app::CatalogueEntry> entries{entry};
    const auto manifest = infra::new_manifest(march_second(), "velmarin-server 1.7.1", entries);
    const auto path = infra::write_bundle_manifest(dir_, manifest);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, dir_ / "velmarin-bundle.json");
    EXPECT_EQ(read_all(*path), R"({
  "version": 1,
  "created_at": "2026-03-02T14:05:09Z",
  "built_by": "velmarin-server 1.7.1",
  "models": [
    {
      "id": "large-v3",
      "display_name": "High-quality \"model\"",
      "file_name": "ggml-large-v3.bin",
      "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "size_bytes": 3095033483
    }
  ]
}
)");
    EXPECT_EQ(infra::read_bundle_manifest(dir_), manifest);

    const auto empty = infra::new_manifest(march_second(), "velmarin-server 1.7.1", {});
    // Writing again into the same directory must replace the longer manifest completely; any
    // remainder of it would show in the comparison. An empty list is expected as [] on one line.
    ASSERT_TRUE(infra::write_bundle_manifest(dir_, empty));
    EXPECT_EQ(read_all(dir_ / "velmarin-bundle.json"), R"({
  "version": 1,
  "created_at": "2026-03-02T14:05:09Z",
  "built_by": "velmarin-server 1.7.1",
  "models": []
}
)");
}

TEST_F(Bundle, ReadsOnlyAManifestOfExactlyItsShape) {
    const std::string entry =
        R"({"id": "a", "display_name": "A", "file_name": "a.bin", "sha256": "00", "size_bytes": 3})";
    // Joins the top-level keys and the entries into one object. The head has to end in a comma and
    // a space, because the "models" key follows it directly.
    const auto manifest = [&](const std::string& head, const std::string& models) {
        return "{" + head + R"("models": [)" + models + "]}";
    };
    const std::string head = R"("version": 1, "created_at": "x", "built_by": "y", )";
    EXPECT_TRUE(read(manifest(head, entry)));
    EXPECT_TRUE(read(manifest(head + R"("extra": {"z": 1}, )", entry)))
        << "keys of no meaning are ignored";
    // Whitespace after the closing brace is accepted, in contrast to the second object in the
    // "trailing text" case below.
    EXPECT_TRUE(read(manifest(head, entry) + "\n  \n"));

    // Each text departs from the accepted one in a single respect, so a refusal points at one
    // rule. 4294967296 is 2^32, one more than an unsigned 32-bit version can hold, and would turn
    // into 0 if it were simply truncated. The byte 0xff cannot occur in UTF-8 at all.
    const std::pair<const char*, std::string> refused[] = {
        {"no built_by", manifest(R"("version": 1, "created_at": "x", )", entry)},
        {"version -1", manifest(R"("version": -1, "created_at": "x", "built_by": "y", )", entry)},
        {"version past 32 bits",
         manifest(R"("version": 4294967296, "created_at": "x", "built_by": "y", )", entry)},
        {"version as text",
         manifest(R"("version": "1", "created_at": "x", "built_by": "y", )", entry)},
        {"a key twice", manifest(head + R"("built_by": "z", )", entry)},
        {"a key twice in an entry",
         manifest(head, R"({"id": "a", "id": "b", "display_name": "A", "file_name": "a.bin",
                            "sha256": "00", "size_bytes": 3})")},
        {"an entry short of a key",
         manifest(head,
                  R"({"id": "a", "display_name": "A", "file_name": "a.bin", "sha256": "00"})")},
        {"a negative size",
         manifest(head, R"({"id": "a", "display_name": "A", "file_name": "a.bin", "sha256": "00",
                            "size_bytes": -3})")},
        {"trailing text", manifest(head, entry) + " {}"},
        {"not UTF-8", manifest(std::string(R"("version": 1, "created_at": ")") + "\xff" +
                                   R"(", "built_by": "y", )",
                               entry)},
        {"an array", "[]"},
        {"empty", ""},
    };
    for (const auto& [name, text] : refused) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(read(text));
    }
    // The last case left an empty file behind. Removing it tests a missing file, which must also
    // give no manifest.
    std::filesystem::remove(dir_ / "velmarin-bundle.json");
    EXPECT_FALSE(infra::read_bundle_manifest(dir_));
}

}  // namespace
