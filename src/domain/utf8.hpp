#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace velmarin::domain
