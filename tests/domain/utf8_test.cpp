/*
 * Pins trimming by Unicode white space, in which inner spaces, zero-width marks and invalid bytes
 * are kept.
 */
#include "domain/utf8.hpp"

#include <gtest/gtest.h>

namespace velmarin::domain {
namespace {

TEST(TrimWhiteSpace, TakesUnicodeWhiteSpaceOffBothEndsAndNothingElse) {
    struct Case {
        std::string_view text;
        std::string_view trimmed;
    };
    // Text made of white space alone trims to nothing. An invalid byte such as 0xff counts as
    // content, so trimming stops there and keeps the space beside it.
    const Case cases[] = {
        {.text = " \t\n\v\f\rkey\r\n", .trimmed = "key"},
        {.text = "\u00a0\u3000key \u2028\u2029\u202f\u205f\u0085", .trimmed = "key"},
        {.text = "\u1680\u2000\u200a", .trimmed = ""},
        {.text = "a b\u3000c", .trimmed = "a b\u3000c"},
        {.text = "\u200bkey\u200b", .trimmed = "\u200bkey\u200b"},  // zero width is not space
        {.text = " \xff key \xfe ", .trimmed = "\xff key \xfe"},
        {.text = "", .trimmed = ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
    }
}

}  // namespace
}  // namespace velmarin::domain
