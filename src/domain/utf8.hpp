#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// UTF-8 as the outside world hands it over: names, options, runtime texts, protocol strings.
namespace velmarin::domain {

// One decoded code point and the bytes it took; nullopt for a byte sequence that is not UTF-8
// (then the caller skips one byte).
struct CodePoint {
    char32_t value;
    std::size_t length;
};
std::optional<CodePoint> decode_utf8(std::string_view text);

bool is_valid_utf8(std::string_view text);

// The text as valid UTF-8: each maximal run of bytes that cannot start or continue a character
// becomes one U+FFFD, as the standard lossy decoders do.
std::string lossy_utf8(std::string_view bytes);

// The text without leading and trailing Unicode White_Space (tab, line feed, vertical tab, form
// feed, carriage return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000). Bytes that are not UTF-8 are never white space.
std::string_view trim_white_space(std::string_view text);
// The characters of Unicode's White_Space property.
bool is_white_space(char32_t c);
// The words of a text, split at runs of white space.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace velmarin::domain
