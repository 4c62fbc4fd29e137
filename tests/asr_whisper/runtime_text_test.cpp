/*
 * Checks two text conversions at the border with a C library: repairing broken UTF-8, and refusing
 * text that a NUL would cut short. The first is driven by a table of byte strings and their
 * repaired forms, the second by direct calls.
 */
#include "asr_whisper/runtime_text.hpp"
#include "domain/utf8.hpp"

#include <gtest/gtest.h>

namespace velmarin::asr {
namespace {

struct Lossy {
    std::string in;
    std::string out;
};

void PrintTo(const Lossy& lossy, std::ostream* out) {
    *out << ::testing::PrintToString(lossy.in);
}

class LossyUtf8 : public ::testing::TestWithParam<Lossy> {};

TEST_P(LossyUtf8, ReplacesEachBrokenRunWithOneReplacementCharacter) {
    EXPECT_EQ(domain::lossy_utf8(GetParam().in), GetParam().out);
}

// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string R = "\xEF\xBF\xBD";

// A valid start cut short counts as one error, so E2 82 before "x" gives one replacement. Bytes
// that cannot begin or continue a valid sequence count singly: A0 may not follow ED, so ED A0 80
// gives three.
INSTANTIATE_TEST_SUITE_P(
    Inputs, LossyUtf8,
    ::testing::Values(Lossy{"", ""}, Lossy{"plain text", "plain text"},
                      Lossy{"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                            "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
                      Lossy{"a\xFF"
                            "b",
                            "a" + R + "b"},
                      Lossy{"\xC3", R},  // cut short at the end
                      Lossy{"\xE2\x82"
                            "x",
                            R + "x"},                             // a cut-short character is one
                      Lossy{"\xE2\x82\xC3\xA9", R + "\xC3\xA9"},  // the next lead starts afresh
                      Lossy{"\xC0\xAF", R + R},                   // overlong form
                      Lossy{"\xED\xA0\x80", R + R + R},           // a surrogate
                      Lossy{"\xF4\x90\x80\x80", R + R + R + R},   // above U+10FFFF
                      Lossy{"\x80\x80", R + R}));                 // stray continuations

TEST(CString, KeepsTextWithoutNul) {
    EXPECT_EQ(c_string("en"), "en");
    EXPECT_EQ(c_string(""), "");
}

TEST(CString, RefusesANulWithTheStandardText) {
    using namespace std::string_literals;
    // The s suffix keeps all three characters; a plain literal would end at the NUL. The reported
    // position counts from zero.
    const auto result = c_string("e\0n"s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "nul byte found in provided data at position: 1");
}

}  // namespace
}  // namespace velmarin::asr
