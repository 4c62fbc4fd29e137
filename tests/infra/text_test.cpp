/*
 * Checks two text helpers, a forgiving Base64 decoder and an HTML escaper, mostly through tables
 * of input and expected output. Each table is walked in one loop that prints the input on a
 * mismatch. A longer generated text covers line breaks inside Base64, which the short rows touch
 * only briefly.
 */
#include <gtest/gtest.h>

#include <string>

#include "infra/text.hpp"

namespace velmarin::infra {
namespace {

// Copies the decoded bytes into a string so that they can be compared with the table's text.
std::string decoded(std::string_view text) {
    auto bytes = base64_decode_lenient(text);
    return std::string(bytes.begin(), bytes.end());
}

TEST(Base64DecodeLenient, ReadsStandardBase64AndSkipsWhatIsNotInTheAlphabet) {
    struct Case {
        std::string_view text;
        std::string_view bytes;
    };
    // Each character carries 6 bits and only whole bytes come out: "T" has 6 bits and gives
    // nothing, "TW" has 12 and gives one byte, "TWE" has 18 and gives two. The leftover bits are
    // dropped.
    const Case cases[] = {
        {.text = "", .bytes = ""},
        {.text = "    \n\t", .bytes = ""},
        {.text = "T", .bytes = ""},
        {.text = "TW", .bytes = "M"},
        {.text = "TWE", .bytes = "Ma"},
        {.text = "TWFu", .bytes = "Man"},
        {.text = "TWFu\r\nTWFu\n", .bytes = "ManMan"},
        {.text = " T W F u ", .bytes = "Man"},
        {.text = "TQ==", .bytes = "M"},
        // The first "=" ends the text: a second Base64 text after the padding is lost.
        {.text = "TQ==TWFu", .bytes = "M"},
        {.text = "TW=Fu", .bytes = "M"},
        // "-" and "_" are skipped, not read as Base64url.
        {.text = "TW-Fu", .bytes = "Man"},
        {.text = "TW_Fu", .bytes = "Man"},
        {.text = "T\xc3\xa9WFu", .bytes = "Man"},
        {.text = "////", .bytes = "\xff\xff\xff"},
        {.text = "++++", .bytes = "\xfb\xef\xbe"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decoded(c.text), c.bytes) << c.text;
    }
}

TEST(Base64DecodeLenient, APemBodyWithItsLineBreaksDecodesLikeOneLine) {
    std::string one_line;
    for (int i = 0; i < 50; ++i) {
        // These 11 characters and one changing letter make 12 per round, so 50 rounds give 600
        // characters, which decode to 450 bytes without padding.
        one_line += "QUJDREVGR0g";
        one_line += static_cast<char>('A' + i % 26);
    }
    std::string broken;
    for (std::size_t at = 0; at < one_line.size(); at += 64) {
        broken += one_line.substr(at, 64) + "\r\n";
    }
    EXPECT_EQ(base64_decode_lenient(broken), base64_decode_lenient(one_line));
    EXPECT_EQ(base64_decode_lenient(one_line).size(), one_line.size() / 4 * 3);
}

TEST(EscapeHtml, ReplacesTheFiveCharactersAndNothingElse) {
    struct Case {
        std::string_view text;
        std::string_view escaped;
    };
    // The last row shows that an entity already in the text is not recognised: its "&" is escaped
    // again. Characters outside ASCII pass through unchanged.
    const Case cases[] = {
        {.text = "", .escaped = ""},
        {.text = "plain text, äöü 日本", .escaped = "plain text, äöü 日本"},
        {.text = "<a href=\"x\">Tom's & Jerry's</a>",
         .escaped = "&lt;a href=&quot;x&quot;&gt;Tom&#39;s &amp; Jerry&#39;s&lt;/a&gt;"},
        {.text = "&amp;", .escaped = "&amp;amp;"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_html(c.text), c.escaped) << c.text;
    }
}

}  // namespace
}  // namespace velmarin::infra
