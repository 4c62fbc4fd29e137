#include "domain/text_forms.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using velmarin::domain::debug_quoted;
using velmarin::domain::duration_debug;

TEST(TextForms, DurationDebugPicksTheLargestWholeUnit) {
    const struct {
        std::chrono::nanoseconds in;
        const char* out;
    } cases[] = {
        {3600s, "3600s"},    {3601s, "3601s"},
        {1500ms, "1.5s"},    {500ms, "500ms"},
        {62500ns, "62.5µs"}, {0ns, "0ns"},
        {1ns, "1ns"},        {1s, "1s"},
        {1001ms, "1.001s"},  {1000000001ns, "1.000000001s"},
        {999us, "999µs"},    {1250us, "1.25ms"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(duration_debug(c.in), c.out) << c.in.count();
    }
}

TEST(TextForms, DebugQuotedEscapesLikeAStringLiteral) {
    EXPECT_EQ(debug_quoted("large-v3"), "\"large-v3\"");
    EXPECT_EQ(debug_quoted("a\"b\\c\nd\te"), "\"a\\\"b\\\\c\\nd\\te\"");
    EXPECT_EQ(debug_quoted(std::string_view("\x01", 1)), "\"\\u{1}\"");
}

}  // namespace

namespace velmarin::domain {
namespace {

TEST(Echo, AValueOverTheLimitIsCutAtACharacterBoundaryAndMarked) {
    EXPECT_EQ(echo(""), "");
    EXPECT_EQ(echo(std::string(256, 'm')), std::string(256, 'm'));
    EXPECT_EQ(echo(std::string(10'240, 'm')), std::string(256, 'm') + "... (cut from 10240 bytes)");
    // "é" is two bytes: one at 255 would straddle the cut, so the cut comes before it.
    const std::string straddling = std::string(255, 'a') + "\xC3\xA9" + std::string(10, 'b');
    EXPECT_EQ(echo(straddling), std::string(255, 'a') + "... (cut from 267 bytes)");
}

TEST(LowerHex, WritesTwoDigitsPerByteHighNibbleFirst) {
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(lower_hex(bytes), "000fa0ff");
    EXPECT_EQ(lower_hex({}), "");
}

}  // namespace
}  // namespace velmarin::domain
