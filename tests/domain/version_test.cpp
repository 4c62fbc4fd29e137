/*
 * Pins version parsing, ordering and the newer-than check built on them, where text that does not
 * parse gives no value and so never counts as newer.
 */
#include "domain/version.hpp"

#include <gtest/gtest.h>

namespace velmarin::domain {
namespace {

// White space around the whole text, one leading plus and leading zeros are accepted; white space
// inside, a suffix or a missing part is not. Each part is 32 bits wide: 4294967295 fits and
// 4294967296 is refused rather than wrapped.
TEST(Version, ParsesOnlyThreeUnsignedParts) {
    struct Case {
        const char* text;
        std::optional<Version> expected;
    };
    const Case cases[] = {
        {"1.7.1", Version{.major = 1, .minor = 7, .patch = 1}},
        {"  1.7.1\n", Version{.major = 1, .minor = 7, .patch = 1}},
        {"+1.7.1", Version{.major = 1, .minor = 7, .patch = 1}},
        {"01.07.001", Version{.major = 1, .minor = 7, .patch = 1}},
        {"4294967295.0.0", Version{.major = 4294967295u, .minor = 0, .patch = 0}},
        {"1.7", std::nullopt},
        {"1.7.1.0", std::nullopt},
        {"1..1", std::nullopt},
        {"1.7.-1", std::nullopt},
        {"1.7.1-beta", std::nullopt},
        {"1.7.4294967296", std::nullopt},
        {"1. 7.1", std::nullopt},
        {"++1.7.1", std::nullopt},
        {"+.7.1", std::nullopt},
        {"", std::nullopt},
        {"...", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_version(c.text), c.expected) << c.text;
    }
}

TEST(Version, ComparesMajorThenMinorThenPatch) {
    // Parts compare as numbers, so 9 is below 10; as text, "1.10.0" would sort first. The results
    // are dereferenced unchecked, so each text here must be one that parses.
    EXPECT_LT(*parse_version("1.9.0"), *parse_version("1.10.0"));
    EXPECT_LT(*parse_version("1.7.9"), *parse_version("2.0.0"));
    EXPECT_EQ(*parse_version("1.7.1"), *parse_version("01.7.1"));
}

// Equal versions are not newer, even when spelled differently, as "1.7.01" and "1.7.1" are.
// "9.9.9-rc1" loses to "1.7.1" because it does not parse, whatever its numbers.
TEST(Version, IsNewerOnlyWhenBothParseAndTheFirstIsGreater) {
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    };
    const Case cases[] = {
        {.a = "1.7.2", .b = "1.7.1", .newer = true},
        {.a = "1.10.0", .b = "1.9.9", .newer = true},
        {.a = "2.0.0", .b = "1.99.99", .newer = true},
        {.a = "1.7.10", .b = "1.7.9", .newer = true},
        {.a = "1.7.1", .b = "1.7.1", .newer = false},
        {.a = "1.7.01", .b = "1.7.1", .newer = false},
        {.a = "1.6.9", .b = "1.7.1", .newer = false},
        {.a = "1.7.1", .b = "1.7.2", .newer = false},
        {.a = "2.0", .b = "1.7.1", .newer = false},
        {.a = "9.9.9", .b = "1.7", .newer = false},
        {.a = "9.9.9-rc1", .b = "1.7.1", .newer = false},
        {.a = "", .b = "", .newer = false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_newer(c.a, c.b), c.newer) << c.a << " against " << c.b;
    }
}

}  // namespace
}  // namespace velmarin::domain
