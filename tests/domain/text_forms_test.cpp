/*
 * Pins the text helpers used to render values for people and logs, and the hex and case
 * conversions beside them. Quoting is the common base: it turns a value into a literal on one
 * line, and the log renderings at the end apply the same form to single texts and lists. Byte
 * limits, character boundaries and the neighbours of accepted ranges are tested on both sides.
 */
#include "domain/text_forms.hpp"

#include <string>
#include <vector>

#include "domain/log.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using velmarin::domain::debug_quoted;
using velmarin::domain::duration_debug;

// The unit is the largest one that gives at least 1, with trailing zeros dropped: 62,500 ns is
// 62.5 µs, and 1,000,000,001 ns needs all nine decimals. Seconds are the top unit, so an hour
// stays 3600s, and zero is written in nanoseconds.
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

// Nothing a value holds may make a line read other than it is: no raw control, separator,
// direction or zero-width mark, and no byte that is not UTF-8.
TEST(TextForms, DebugQuotedEscapesEveryCharacterThatDoesNotShowAsItself) {
    // Inputs are views because the first holds a NUL, which would end a plain C string; its length
    // of 3 is given by hand. Printable accents, Japanese and emoji stay as they are, and each
    // invalid byte becomes one U+FFFD.
    const struct {
        std::string_view in;
        const char* out;
    } cases[] = {
        {std::string_view("a\0b", 3), R"("a\0b")"},
        {"\x1b[31mred", R"("\u{1b}[31mred")"},
        {"\x7f", R"("\u{7f}")"},
        {"next\u0085line", R"("next\u{85}line")"},
        {"a\u00a0b", R"("a\u{a0}b")"},
        {"soft\u00adhyphen", R"("soft\u{ad}hyphen")"},
        {"zero\u200bwidth", R"("zero\u{200b}width")"},
        {"line\u2028sep", R"("line\u{2028}sep")"},
        {"para\u2029sep", R"("para\u{2029}sep")"},
        {"\u202egnp.exe", R"("\u{202e}gnp.exe")"},
        {"\ufeffbom", R"("\u{feff}bom")"},
        {"private\ue000", R"("private\u{e000}")"},
        {"\xef\xbf\xbf", R"("\u{ffff}")"},
        {"caf\u00e9 \u65e5\u672c \U0001f600", "\"caf\u00e9 \u65e5\u672c \U0001f600\""},
        {"bad\xff\xfe byte", "\"bad\ufffd\ufffd byte\""},
        {"it's", R"("it's")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(debug_quoted(c.in), c.out) << c.in;
    }
}

}  // namespace

namespace velmarin::domain {
namespace {

// The limit is 256 bytes: a value of exactly 256 comes back unmarked, and the mark gives the full
// size in bytes, not the size kept.
TEST(Echo, AValueOverTheLimitIsCutAtACharacterBoundaryAndMarked) {
    EXPECT_EQ(echo(""), "");
    EXPECT_EQ(echo(std::string(256, 'm')), std::string(256, 'm'));
    EXPECT_EQ(echo(std::string(10'240, 'm')), std::string(256, 'm') + "... (cut from 10240 bytes)");
    // "é" is two bytes: one at 255 would straddle the cut, so the cut comes before it.
    const std::string straddling = std::string(255, 'a') + "\xC3\xA9" + std::string(10, 'b');
    // The full size is 255 + 2 + 10 = 267 bytes. Only 255 are kept, since the 256th is the first
    // half of "é".
    EXPECT_EQ(echo(straddling), std::string(255, 'a') + "... (cut from 267 bytes)");
}

TEST(LowerHex, WritesTwoDigitsPerByteHighNibbleFirst) {
    // 0x0f and 0xa0 would swap their digits if the low nibble were written first.
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(lower_hex(bytes), "000fa0ff");
    EXPECT_EQ(lower_hex({}), "");
}

// "@" and "[" sit just outside A to Z and must stay. So must the two bytes of "É", which are not
// ASCII.
TEST(AsciiLower, LowersAsciiCapitalsAndLeavesEveryOtherByte) {
    EXPECT_EQ(ascii_lower("Content-Length: 12 AZ@[`{"), "content-length: 12 az@[`{");
    EXPECT_EQ(ascii_lower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");
    EXPECT_EQ(ascii_lower(""), "");
}

TEST(Hex, ReadsBothCasesAndRefusesAnythingElse) {
    EXPECT_EQ(bytes_from_hex("000fA0ff"), (std::vector<std::uint8_t>{0x00, 0x0f, 0xa0, 0xff}));
    // Empty text is valid and gives no bytes, which differs from the nullopt of a refusal.
    EXPECT_EQ(bytes_from_hex(""), std::vector<std::uint8_t>{});
    // Odd lengths are refused, as two digits make a byte; "0x" and "-1" have an even length and
    // fail on their characters.
    for (std::string_view refused : {"0", "abc", "0g", "g0", " 0", "0x", "-1"}) {
        EXPECT_EQ(bytes_from_hex(refused), std::nullopt) << refused;
    }
    EXPECT_EQ(hex_digit_value('9'), 9);
    EXPECT_EQ(hex_digit_value('f'), 15);
    EXPECT_EQ(hex_digit_value('F'), 15);
    // -1 marks a character that is no digit. "G" follows "F" and "/" comes just before "0", so
    // both ends of the ranges are held.
    EXPECT_EQ(hex_digit_value('G'), -1);
    EXPECT_EQ(hex_digit_value('/'), -1);
}

}  // namespace
}  // namespace velmarin::domain

namespace velmarin::domain::log {
namespace {

// List items are quoted one by one, so a quote or line break inside an item cannot pass for the
// end of it.
TEST(LogRenderings, QuotedAndListWriteEachTextAsALiteral) {
    EXPECT_EQ(quoted("a \"b\""), R"("a \"b\"")");
    EXPECT_EQ(list(std::vector<std::string>{}), "[]");
    EXPECT_EQ(list(std::vector<std::string>{"velmarin.local", "127.0.0.1", "a\"b\nc"}),
              R"(["velmarin.local", "127.0.0.1", "a\"b\nc"])");
}

}  // namespace
}  // namespace velmarin::domain::log
