/*
 * Turns one log event into a single line of text: timestamp, padded level, target, message, then
 * name=value fields. format_line drives the other functions, and each of them appends to the
 * caller's string without clearing it. Colour only adds SGR sequences around the pieces, so the
 * visible characters are the same with and without it. The message and the field values pass
 * through append_escaped, which keeps their line breaks from splitting the line.
 */
#include "server/log_format.hpp"

#include <fmt/format.h>

#include "domain/utf8.hpp"

namespace velmarin::server {

namespace {

using domain::log::Level;

// Clears every SGR attribute at once, not just the last one set, so each styled piece has to
// switch its own style on again.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// Each name is five characters wide, INFO and WARN with a leading space, so the targets after them
// line up from one line to the next.
std::string_view padded_level(Level level) {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return " INFO";
        case Level::Warn:
            return " WARN";
        case Level::Error:
            return "ERROR";
    }
    // Reached only by a value outside the enumerators; it then prints as INFO, and level_colour
    // falls back to INFO's green to match.
    return " INFO";
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Trace:
            return "\x1b[35m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Error:
            return "\x1b[31m";
    }
    return "\x1b[32m";
}

// Wraps the text in the style and a full reset, or appends it bare when colour is off. Styles
// therefore cannot be nested: a reset inside would end the outer style too.
void append_styled(std::string& out, std::string_view style, std::string_view text, bool colour) {
    if (colour) {
        out += style;
    }
    out += text;
    if (colour) {
        out += kReset;
    }
}

// Covers C0 (below 0x20), DEL (0x7F) and C1 (0x80 to 0x9F). C1 matters because some terminals take
// U+009B as the start of a control sequence, just like ESC followed by a bracket.
bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

// The trailing Z holds because system_clock counts Unix time, so no time zone conversion is
// needed.
void append_timestamp(std::string& out, std::chrono::system_clock::time_point when) {
    // floor rounds towards the past where duration_cast rounds towards zero. A time before 1970
    // thus still falls on the right day, with a time of day that is not negative.
    auto micros = std::chrono::floor<std::chrono::microseconds>(when);
    auto days = std::chrono::floor<std::chrono::days>(micros);
    std::chrono::year_month_day date{days};
    std::chrono::hh_mm_ss time{micros - days};
    // The subseconds are a count of microseconds, so the padding to six digits is what keeps the
    // fraction right: 417 microseconds must read .000417, not .417.
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                   int(date.year()), unsigned(date.month()), unsigned(date.day()),
                   time.hours().count(), time.minutes().count(), time.seconds().count(),
                   time.subseconds().count());
}

// Walks the value one code point at a time. Printable ones are copied as their original bytes,
// control characters get a short escape or a hexadecimal one, and the loop relies on every decoded
// length being at least 1 to come to an end.
void append_escaped(std::string& out, std::string_view value) {
    while (!value.empty()) {
        auto point = domain::decode_utf8(value);
        // On a failed decode just one byte is dropped before trying again, so the text after a bad
        // byte survives. The bytes 61 FF 62 come out as "a", U+FFFD, "b".
        if (!point) {
            out += "\xEF\xBF\xBD";
            value.remove_prefix(1);
            continue;
        }
        char32_t c = point->value;
        if (!is_control(c)) {
            out += value.substr(0, point->length);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == 0) {
            out += "\\0";
        } else {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", unsigned(c));
        }
        value.remove_prefix(point->length);
    }
}

void format_line(std::string& out, std::chrono::system_clock::time_point when, Level level,
                 std::string_view target, std::string_view message,
                 std::span<const domain::log::Field> fields, bool colour) {
    // The timestamp is built in a string of its own because append_styled takes finished text.
    std::string stamp;
    append_timestamp(stamp, when);
    append_styled(out, kDim, stamp, colour);
    out += ' ';
    append_styled(out, level_colour(level), padded_level(level), colour);
    out += ' ';
    // The style is opened and closed by hand here because one dim stretch spans two pieces, the
    // target and its colon.
    if (colour) {
        out += kDim;
    }
    out += target;
    out += ':';
    if (colour) {
        out += kReset;
    }
    out += ' ';
    // Messages are ours, but the transport's own carry whatever it reports, line breaks included.
    append_escaped(out, message);
    // Each field is written as a space, the name, "=" and the escaped value. With no fields the
    // line ends right after the message.
    for (const auto& field : fields) {
        out += ' ';
        append_styled(out, kItalic, field.name, colour);
        append_styled(out, kDim, "=", colour);
        append_escaped(out, field.value);
    }
    out += '\n';
}

}  // namespace velmarin::server
