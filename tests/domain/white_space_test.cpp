#include <gtest/gtest.h>

#include "domain/utf8.hpp"

namespace velmarin::domain {
namespace {

TEST(WhiteSpace, TrimsAndSplitsAtUnicodeWhiteSpaceOnly) {
    // U+2003 EM SPACE and U+3000 IDEOGRAPHIC SPACE are white space; U+200B ZERO WIDTH SPACE is not.
    EXPECT_EQ(trim_white_space("\u2003 \t a b\u3000\n"), "a b");
    EXPECT_EQ(trim_white_space("\u200Bx\u200B"), "\u200Bx\u200B");
    EXPECT_EQ(trim_white_space(" \u0085 "), "");
    auto words = split_white_space("GET\u00A0/path  HTTP/1.1\r");
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0], "GET");
    EXPECT_EQ(words[1], "/path");
    EXPECT_EQ(words[2], "HTTP/1.1");
    EXPECT_TRUE(split_white_space(" \t ").empty());
    EXPECT_EQ(split_white_space("é\u2028ü").size(), 2u);
}

}  // namespace
}  // namespace velmarin::domain
