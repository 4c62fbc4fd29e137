#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Text helpers shared by the adapters.
namespace velmarin::infra {

// The 6-bit value of a Base64 character, or -1. Letters and digits are common to every Base64
// alphabet; the characters for 62 and 63 differ ("+" and "/" standard, "-" and "_" URL-safe).
int base64_value(unsigned char c, char value_62, char value_63);

// The two Base64 alphabets: standard ("+" and "/") and URL-safe ("-" and "_").
struct Base64Alphabet {
    char value_62;
    char value_63;
};
inline constexpr Base64Alphabet kBase64Standard{.value_62 = '+', .value_63 = '/'};
inline constexpr Base64Alphabet kBase64Url{.value_62 = '-', .value_63 = '_'};

// Base64 in the given alphabet, without padding.
std::string base64_encode_unpadded(std::string_view bytes, Base64Alphabet alphabet);

// Strict unpadded Base64: only the alphabet's characters, no padding, a length no encoding gives
// refused, and unused trailing bits zero, so that one value has exactly one text.
std::optional<std::string> base64_decode_unpadded(std::string_view text, Base64Alphabet alphabet);

// Standard Base64 that never fails: bytes outside the alphabet (line breaks, spaces, "-", "_",
// anything non-ASCII) are skipped, the first "=" ends the text, and leftover bits (fewer than 8)
// are dropped. Reads the body of a PEM block with its line breaks still in it.
std::vector<std::uint8_t> base64_decode_lenient(std::string_view text);

// The text with &, <, >, " and ' replaced by their HTML entities; everything else, non-ASCII
// included, unchanged.
std::string escape_html(std::string_view text);

}  // namespace velmarin::infra
