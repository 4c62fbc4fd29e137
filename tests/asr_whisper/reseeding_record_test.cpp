// The record of setup's build that a library reseeds every decoder at every decode: believed only
// for the very file it describes.
#include <gtest/gtest.h>

#include "asr_whisper/reseeding_record.hpp"
#include "support.hpp"

namespace velmarin::asr {
namespace {

// sha256("abc")
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(ReseedingRecord, Sha256OfAFileIsItsContentsDigestInLowercaseHex) {
    test::TempDir dir;
    test::write_file(dir.path() / "f", "abc");
    EXPECT_EQ(sha256_of_file(dir.path() / "f"), kAbc);
    EXPECT_FALSE(sha256_of_file(dir.path() / "missing").has_value());
}

struct Case {
    std::string name;
    std::optional<std::string> library;  // libwhisper.so's contents; none: no library
    std::optional<std::string> record;   // the record's contents; none: no record
    KeptStateRule rule;
    std::string why;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class Records : public ::testing::TestWithParam<Case> {};

TEST_P(Records, DecideWhatAKeptStateServes) {
    test::TempDir dir;
    const auto& c = GetParam();
    if (c.library) {
        test::write_file(dir.path() / "libwhisper.so", *c.library);
    }
    if (c.record) {
        test::write_file(dir.path() / std::string(kReseedingRecord), *c.record);
    }
    const auto reuse = kept_state_reuse(dir.path());
    EXPECT_EQ(reuse.rule, c.rule);
    EXPECT_EQ(reuse.why.substr(0, c.why.size()), c.why);
}

const std::string kRecorded =
    "setup's build records that this libwhisper.so reseeds every decoder at every decode";
const std::string kNoRecord =
    "no record of setup's build says this libwhisper.so reseeds its first decoder at every decode";

INSTANTIATE_TEST_SUITE_P(
    Cases, Records,
    ::testing::Values(
        Case{"recorded", "abc", kAbc + "  libwhisper.so\n", KeptStateRule::AnyDecode, kRecorded},
        Case{"recorded_in_binary_mode", "abc", kAbc + " *libwhisper.so\n", KeptStateRule::AnyDecode,
             kRecorded},
        // A library copied elsewhere without its record, or any build setup did not make.
        Case{"no_record", "abc", std::nullopt, KeptStateRule::GreedyWithoutFallback, kNoRecord},
        // The library rebuilt, or another put in its place, beside the old record.
        Case{"another_library", "abd", kAbc + "  libwhisper.so\n",
             KeptStateRule::GreedyWithoutFallback,
             "the record beside libwhisper.so describes another library"},
        Case{"of_another_file", "abc", kAbc + "  libggml.so\n",
             KeptStateRule::GreedyWithoutFallback,
             "the record beside libwhisper.so is not one setup writes"},
        Case{"cut_short", "abc", kAbc.substr(0, 40) + "  libwhisper.so\n",
             KeptStateRule::GreedyWithoutFallback,
             "the record beside libwhisper.so is not one setup writes"},
        Case{"empty", "abc", "", KeptStateRule::GreedyWithoutFallback,
             "the record beside libwhisper.so is not one setup writes"},
        Case{"no_library", std::nullopt, kAbc + "  libwhisper.so\n",
             KeptStateRule::GreedyWithoutFallback,
             "libwhisper.so cannot be read for its record: "}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velmarin::asr
