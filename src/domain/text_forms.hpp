#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmarin::domain {

// A duration as logs and refusals show it: the largest of s, ms, µs and ns in which it is at
// least 1 (ns for zero), with as many fraction digits as needed: "3600s", "1.5s", "500ms",
// "62.5µs".
std::string duration_debug(std::chrono::nanoseconds duration);

// A text as a quoted, escaped string literal: "a\"b\n" (the form logs use for identities and
// plain texts). Besides the quote, the backslash, tab, carriage return, line feed and NUL, every
// character that would not show as itself is written as \u{hex}; bytes that are not UTF-8 become
// U+FFFD.
std::string debug_quoted(std::string_view text);

// The text with ASCII capitals lower-cased; every other byte, non-ASCII included, unchanged.
std::string ascii_lower(std::string_view text);

// Bytes as lowercase hexadecimal, high nibble first: two characters per byte.
std::string lower_hex(std::span<const std::uint8_t> bytes);

// The value of one hexadecimal digit of either case, or -1 for any other character.
int hex_digit_value(char c);

// Hexadecimal text of either case, high nibble first, back as bytes; nothing when the length is
// odd or a character is not a hexadecimal digit.
std::optional<std::vector<std::uint8_t>> bytes_from_hex(std::string_view hex);

// The most of a client's value any message shows, in bytes.
inline constexpr std::size_t kLongestEcho = 256;

// A client's value as an error message may show it: whole when it is at most kLongestEcho bytes,
// else its first bytes up to a character boundary within that length and then
// "... (cut from <n> bytes)", so no answer grows with what a client sent.
std::string echo(std::string_view value);

}  // namespace velmarin::domain
