/*
 * Text forms for logs and messages: durations, quoted text, lower case, hex and shortened values.
 * duration_debug picks a unit and leaves the digits to decimal; debug_quoted first repairs the
 * bytes, then walks the text character by character, with is_printable deciding what must be
 * escaped. The functions share no mutable state, so they can be called in any order and from
 * several threads.
 */
#include "domain/text_forms.hpp"

#include <cstdint>
#include <cstdio>

#include "domain/utf8.hpp"

namespace velmarin::domain {

namespace {

// whole + fraction/scale written with the fraction's trailing zeros removed.
std::string decimal(std::uint64_t whole, std::uint64_t fraction, std::uint64_t scale,
                    std::string_view unit) {
    std::string out = std::to_string(whole);
    if (fraction != 0) {
        std::string digits;
        // Writes every place of the fraction, leading zeros included, so scale must be a power of
        // ten and fraction less than it. For 1,050,000 ns the call has whole 1, fraction 50,000
        // and scale 1,000,000: the digits "050000" are trimmed to "05", giving "1.05ms".
        for (std::uint64_t s = scale / 10; s > 0; s /= 10) {
            digits.push_back(static_cast<char>('0' + (fraction / s) % 10));
        }
        while (!digits.empty() && digits.back() == '0') {
            digits.pop_back();
        }
        out.append(".").append(digits);
    }
    out.append(unit);
    return out;
}

// Whether a character shows as itself. Not: controls, format characters (the zero-width and
// direction marks among them, which could make a line read other than it is), separators other
// than the plain space, private use and noncharacters.
bool is_printable(char32_t c) {
    struct Range {
        char32_t first;
        char32_t last;
    };
    static constexpr Range kHidden[] = {
        {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
        {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
        {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
        {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
        {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
        {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
        {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
    };
    // Catches the last two code points of every plane, such as U+FFFE and U+1FFFF, which the table
    // need not list. U+FFFD does not match, so the replacement character stays visible.
    if ((c & 0xFFFE) == 0xFFFE) {
        return false;
    }
    for (const auto& range : kHidden) {
        if (c >= range.first && c <= range.last) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string duration_debug(std::chrono::nanoseconds duration) {
    // Negative durations become zero before the cast, which would otherwise turn them into huge
    // unsigned values; they show as "0ns".
    const auto ns = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
    // The largest unit with a whole part of at least one wins, and nothing is rounded: 999,999 ns
    // is "999.999µs", not "1ms".
    if (ns >= 1'000'000'000) {
        return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000, "s");
    }
    if (ns >= 1'000'000) {
        return decimal(ns / 1'000'000, ns % 1'000'000, 1'000'000, "ms");
    }
    if (ns >= 1'000) {
        return decimal(ns / 1'000, ns % 1'000, 1'000, "µs");
    }
    return decimal(ns, 0, 1, "ns");
}

std::string debug_quoted(std::string_view raw) {
    // Bytes that are no character cannot be shown as one; they stand as U+FFFD.
    const std::string valid = lossy_utf8(raw);
    // A view into the repaired copy, which must stay alive and unchanged until the loop ends.
    std::string_view text = valid;
    std::string out = "\"";
    while (!text.empty()) {
        const auto point = decode_utf8(text);
        if (!point) {
            // Dropping a byte keeps the loop moving when nothing can be decoded.
            text.remove_prefix(1);
            continue;
        }
        const char32_t c = point->value;
        switch (c) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\0':
                out += "\\0";
                break;
            default:
                if (is_printable(c)) {
                    out += text.substr(0, point->length);
                } else {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", unsigned(c));
                    out += buf;
                }
        }
        text.remove_prefix(point->length);
    }
    out.push_back('"');
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        // Only ASCII letters change, whatever the locale; the bytes of multi-byte UTF-8 characters
        // lie outside this range and pass through.
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    return out;
}

std::string lower_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 0x0F]);
    }
    return text;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::optional<std::vector<std::uint8_t>> bytes_from_hex(std::string_view hex) {
    // An even length is what makes hex[i + 1] valid in the loop. Empty input is not an error: it
    // gives an empty vector.
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = hex_digit_value(hex[i]);
        const int low = hex_digit_value(hex[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // For "a7", high is 10 and low is 7, so the byte is 160 + 7 = 167.
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

std::string echo(std::string_view value) {
    if (value.size() <= kLongestEcho) {
        return std::string(value);
    }
    // value[cut] is the first byte left out, and it exists because the value is longer than the
    // limit. If it is a continuation byte, the character began earlier and is dropped whole. The
    // note is added after the cut, so the result can exceed kLongestEcho, and it gives the full
    // original size.
    std::size_t cut = kLongestEcho;
    // Never end inside a character: step back over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return std::string(value.substr(0, cut)) + "... (cut from " + std::to_string(value.size()) +
           " bytes)";
}

}  // namespace velmarin::domain
