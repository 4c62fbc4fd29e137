#include <gtest/gtest.h>

#include "server/log_filter.hpp"
#include "server/log_format.hpp"

namespace velmarin::server {
namespace {

using domain::log::Field;
using domain::log::Level;
using namespace std::chrono;

const system_clock::time_point kWhen =
    sys_days(2025y / March / 7) + 8h + 15min + 2s + microseconds(417233) + nanoseconds(999);

std::string line(Level level, std::vector<Field> fields, bool colour = false,
                 std::string_view message = "logging here as well as to the console") {
    std::string out;
    format_line(out, kWhen, level, "velmarin_server::logging", message, fields, colour);
    return out;
}

TEST(LogFormat, OneLineInTheFixedLayout) {
    EXPECT_EQ(line(Level::Info, {{"path", "data/logs"}}),
              "2025-03-07T08:15:02.417233Z  INFO velmarin_server::logging: logging here as well "
              "as to the console path=data/logs\n");
    struct Case {
        Level level;
        std::string_view starts;
    };
    const Case cases[] = {
        {Level::Error, "2025-03-07T08:15:02.417233Z ERROR velm"},
        {Level::Warn, "2025-03-07T08:15:02.417233Z  WARN velm"},
        {Level::Debug, "2025-03-07T08:15:02.417233Z DEBUG velm"},
        {Level::Trace, "2025-03-07T08:15:02.417233Z TRACE velm"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(line(c.level, {}).starts_with(c.starts)) << line(c.level, {});
    }
    std::string early;
    append_timestamp(early, sys_days(2025y / January / 2) + 3h + 4min + 5s + microseconds(6));
    EXPECT_EQ(early, "2025-01-02T03:04:05.000006Z");
}

TEST(LogFormat, ColourWrapsTheSameCharacters) {
    auto coloured = line(Level::Warn, {{"error", "boom"}}, true, "m");
    EXPECT_EQ(coloured,
              "\x1b[2m2025-03-07T08:15:02.417233Z\x1b[0m \x1b[33m WARN\x1b[0m "
              "\x1b[2mvelmarin_server::logging:\x1b[0m m \x1b[3merror\x1b[0m\x1b[2m=\x1b[0mboom\n");
}

TEST(LogFormat, FieldValuesCannotBreakOrForgeALine) {
    struct Case {
        std::string value;
        std::string shown;
    };
    const Case cases[] = {
        {"a\nERROR forged", "a\\nERROR forged"},
        {"tab\there\r", "tab\\there\\r"},
        {std::string("nul\0x", 5), "nul\\0x"},
        {"\x1b[31mred", "\\u{1b}[31mred"},
        {"del\x7f", "del\\u{7f}"},
        {"c1\xc2\x85", "c1\\u{85}"},
        {"bad\xff utf8", "bad\xEF\xBF\xBD utf8"},
        {"caf\xc3\xa9 \"q\" \\", "caf\xc3\xa9 \"q\" \\"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_escaped(out, c.value);
        EXPECT_EQ(out, c.shown);
    }
}

TEST(LogFormat, AMessageStaysOnItsLine) {
    EXPECT_EQ(line(Level::Error, {}, false, "failed:\n  detail"),
              "2025-03-07T08:15:02.417233Z ERROR velmarin_server::logging: failed:\\n  detail\n");
}

TEST(LogFilter, DirectivesByLevelAndTarget) {
    auto info = LogFilter::from_env(std::nullopt);
    EXPECT_TRUE(info.enabled(Level::Info, "velmarin_server"));
    EXPECT_TRUE(info.enabled(Level::Error, "anything"));
    EXPECT_FALSE(info.enabled(Level::Debug, "velmarin_server"));

    for (const char* unparsable : {"verbose", "velmarin_infra=loud", "", "=debug", "\xff"}) {
        auto fallback = LogFilter::from_env(std::string(unparsable));
        EXPECT_TRUE(fallback.enabled(Level::Info, "x")) << unparsable;
        EXPECT_FALSE(fallback.enabled(Level::Debug, "x")) << unparsable;
    }

    auto mixed =
        LogFilter::from_env(std::string("warn,velmarin_infra=debug,velmarin_infra::admin=off"));
    EXPECT_FALSE(mixed.enabled(Level::Info, "velmarin_server"));
    EXPECT_TRUE(mixed.enabled(Level::Warn, "velmarin_server"));
    EXPECT_TRUE(mixed.enabled(Level::Debug, "velmarin_infra"));
    EXPECT_TRUE(mixed.enabled(Level::Debug, "velmarin_infra::scheduler"));
    EXPECT_FALSE(mixed.enabled(Level::Error, "velmarin_infra::admin"));
    EXPECT_FALSE(mixed.enabled(Level::Info, "velmarin_infrastructure"));

    auto only_target = LogFilter::from_env(std::string("velmarin_llm=TRACE"));
    EXPECT_TRUE(only_target.enabled(Level::Trace, "velmarin_llm::server"));
    EXPECT_FALSE(only_target.enabled(Level::Error, "velmarin_server"));
}

}  // namespace
}  // namespace velmarin::server
