/*
 * Pins how identities, device states, transcripts and model files turn into domain values and
 * back. Most checks are tables in which near misses, such as a wrong case or a stray space, stand
 * beside the accepted spellings. Identity and transcript checks are pure value comparisons; the
 * recogniser checks need real files, so a fixture gives them a scratch directory made before the
 * test and removed after it.
 */
#include "domain/identity.hpp"

#include <unistd.h>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "domain/transcript.hpp"

namespace {

using namespace velmarin::domain;
using namespace std::chrono_literals;

// The kind ends at the first colon and the rest is the id, so "device:a:b" names the device "a:b".
// An empty id is refused, the kind is case-sensitive, and an owner is accepted with "local" alone
// after its colon.
TEST(Subject, ParsesOnlyTheThreeExactForms) {
    const struct {
        const char* text;
        std::optional<Subject> expected;
    } cases[] = {
        {"device:a", Subject::device(DeviceId("a"))},
        {"device:a:b", Subject::device(DeviceId("a:b"))},
        {"peer:p1", Subject::peer(PeerId("p1"))},
        {"owner:local", Subject::owner()},
        {"device:", std::nullopt},
        {"peer:", std::nullopt},
        {"owner:localx", std::nullopt},
        {"Owner:local", std::nullopt},
        {"owner", std::nullopt},
        {"DEVICE:a", std::nullopt},
        {":x", std::nullopt},
        {"", std::nullopt},
        {"robot:x", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Subject::parse(c.text), c.expected) << c.text;
    }
}

// The id "d-1:x" holds a colon on purpose: reading its text back works only while parsing leaves
// later colons inside the id.
TEST(Subject, TextFormRoundTrips) {
    for (const auto& subject :
         {Subject::device(DeviceId("d-1:x")), Subject::owner(), Subject::peer(PeerId("p"))}) {
        EXPECT_EQ(Subject::parse(subject.to_text()), subject) << subject.to_text();
    }
    EXPECT_EQ(Subject::owner().to_text(), "owner:local");
    EXPECT_EQ(Subject::device(DeviceId("7")).to_text(), "device:7");
    EXPECT_EQ(Subject::peer(PeerId("7")).to_text(), "peer:7");
    // The kind is part of the identity: a device and a peer that share the id "7" must not compare
    // equal.
    EXPECT_NE(Subject::device(DeviceId("7")), Subject::peer(PeerId("7")));
}

// Making a pair puts the smaller id first, so (b, a) and (a, b) give the same value, and a pair of
// one id with itself is allowed. Byte order puts "Z" (0x5A) before "a" (0x61), and a prefix before
// the longer id.
TEST(Identities, PairsAreUnorderedAndIdsCompareByteWise) {
    EXPECT_EQ(DevicePair::make(DeviceId("b"), DeviceId("a")),
              DevicePair::make(DeviceId("a"), DeviceId("b")));
    EXPECT_EQ(DevicePair::make(DeviceId("b"), DeviceId("a")).first, DeviceId("a"));
    EXPECT_LT(DeviceId("a"), DeviceId("ab"));
    EXPECT_LT(DeviceId("Z"), DeviceId("a"));
    EXPECT_EQ(DevicePair::make(DeviceId("x"), DeviceId("x")).second, DeviceId("x"));
}

// Unknown texts end differently: a status that is not exactly "active" reads as revoked, so a
// damaged value never leaves a device active, while an unknown platform gives no value.
TEST(Identities, StatusAndPlatformTexts) {
    EXPECT_EQ(parse_device_status("active"), DeviceStatus::Active);
    for (const char* text : {"Active", "", "revoked", "ACTIVE "}) {
        EXPECT_EQ(parse_device_status(text), DeviceStatus::Revoked) << text;
    }
    EXPECT_EQ(parse_platform("windows"), Platform::Windows);
    EXPECT_EQ(parse_platform("macos"), Platform::Macos);
    for (const char* text : {"Windows", "linux", " macos", ""}) {
        EXPECT_EQ(parse_platform(text), std::nullopt) << text;
    }
    EXPECT_EQ(to_string(Platform::Macos), "macos");
}

TEST(Identities, DebugFormsQuoteTheText) {
    EXPECT_EQ(debug(DeviceId("ws-1")), "DeviceId(\"ws-1\")");
    EXPECT_EQ(debug(ModelId("large\"v3")), "ModelId(\"large\\\"v3\")");
}

// Lengths count samples at 16,000 a second, so one sample lasts 1 s / 16,000 = 62,500 ns and
// 57,600,000 samples last an hour. The result must be exact in nanoseconds.
TEST(Transcripts, AudioLengthAndText) {
    EXPECT_EQ(audio_length(16'000), 1s);
    EXPECT_EQ(audio_length(1), 62'500ns);
    EXPECT_EQ(audio_length(0), 0ns);
    EXPECT_EQ(audio_length(57'600'000), 3600s);
    EXPECT_EQ(transcript_text(Transcript{}), "");
    Transcript t;
    // Segments are joined with nothing between them: the spaces come from the segments themselves,
    // and the leading one is kept.
    t.segments = {{" Hello", {}, 0s, 1s}, {" world.", {}, 1s, 2s}};
    EXPECT_EQ(transcript_text(t), " Hello world.");
}

TEST(OffsetSegments, ShiftsAWindowOntoTheRecording) {
    std::vector<TranscriptSegment> running{{"first", {}, 0s, 500ms}};
    // The token holds the first two bytes of a three-byte UTF-8 character. A token may end inside
    // a character, so its bytes must pass through unchanged.
    std::vector<TranscriptSegment> window{
        {"a", {{"\xe2\x82", 0.5F}}, 500ms, 1s},
        {"b", {}, 999'999'999ns, 1'000'000'001ns},
    };
    // Adds the 30 s offset to both ends of each segment and appends them after those already in
    // the running list: 500 ms becomes 30.5 s. The window is moved from, so it is not read again
    // below.
    offset_segments(std::move(window), 30s, running);
    ASSERT_EQ(running.size(), 3u);
    EXPECT_EQ(running[1].start, 30'500ms);
    EXPECT_EQ(running[1].end, 31s);
    EXPECT_EQ(running[1].tokens[0].text, "\xe2\x82");
    // One nanosecond either side of a whole second shows that the shift does not round to a
    // coarser unit.
    EXPECT_EQ(running[2].start, 30s + 999'999'999ns);
    EXPECT_EQ(running[2].end, 31s + 1ns);

    offset_segments({}, 5s, running);
    EXPECT_EQ(running.size(), 3u);
}

// Gives each test an empty directory. The process id in its name keeps test processes running at
// the same time apart, and clearing it first drops what an earlier run with the same id left
// behind.
class Recognisers : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("velmarin-recognise-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Creates a one-byte file and returns its path. The stream is a temporary, so it is flushed
    // and closed before the path is handed out.
    std::filesystem::path file(const std::string& name) {
        auto path = dir_ / name;
        std::ofstream(path) << "x";
        return path;
    }
    std::filesystem::path dir_;
};

// Suffixes match in exact case. The id is the file name without its suffix, and for .bin also
// without a leading lower-case "ggml-", so "GGML-large.bin" keeps its prefix. A name that is not
// UTF-8 is not recognised.
TEST_F(Recognisers, BinAndGgufRules) {
    auto bin = recognise_ggml_bin(EngineId("whisper.cpp"));
    auto gguf = recognise_gguf(EngineId("llama.cpp"));
    const struct {
        const char* name;
        std::optional<std::string> bin_id;
        std::optional<std::string> gguf_id;
    } cases[] = {
        {"ggml-large-v3.bin", "large-v3", std::nullopt},
        {"ggml-.bin", "", std::nullopt},
        {"model.bin", "model", std::nullopt},
        {"GGML-large.bin", "GGML-large", std::nullopt},
        {"model.BIN", std::nullopt, std::nullopt},
        {"qwen.gguf", std::nullopt, "qwen"},
        {"model.GGUF", std::nullopt, std::nullopt},
        {"notes.txt", std::nullopt, std::nullopt},
        {"\xff\xfe.bin", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto path = file(c.name);
        const auto b = bin->recognise(path);
        const auto g = gguf->recognise(path);
        // Comparing optionals keeps an empty id apart from no match: "ggml-.bin" is recognised
        // with the id "", while "model.BIN" is not recognised.
        EXPECT_EQ(b ? std::optional(b->id.text()) : std::nullopt, c.bin_id) << c.name;
        EXPECT_EQ(g ? std::optional(g->id.text()) : std::nullopt, c.gguf_id) << c.name;
        if (b) {
            EXPECT_EQ(b->engine, EngineId("whisper.cpp"));
            EXPECT_EQ(b->kind, ModelKind::Transcription);
            EXPECT_EQ(b->path, path);
        }
        if (g) {
            EXPECT_EQ(g->engine, EngineId("llama.cpp"));
            EXPECT_EQ(g->kind, ModelKind::Instruct);
        }
    }
    // The directory's name would pass as a model file, so only the check on the kind of entry can
    // refuse it.
    std::filesystem::create_directories(dir_ / "sub" / "ggml-large-v3.bin");
    EXPECT_EQ(bin->recognise(dir_ / "sub" / "ggml-large-v3.bin"), std::nullopt)
        << "a directory is no model file";
    EXPECT_EQ(bin->recognise(dir_ / "missing.bin"), std::nullopt);
}

}  // namespace
