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
