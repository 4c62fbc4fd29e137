#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Text helpers shared by the adapters.
namespace velmarin::infra {

// Standard Base64 that never fails: bytes outside the alphabet (line breaks, spaces, "-", "_",
// anything non-ASCII) are skipped, the first "=" ends the text, and leftover bits (fewer than 8)
// are dropped. Reads the body of a PEM block with its line breaks still in it.
std::vector<std::uint8_t> base64_decode_lenient(std::string_view text);

// The text with &, <, >, " and ' replaced by their HTML entities; everything else, non-ASCII
// included, unchanged.
std::string escape_html(std::string_view text);

}  // namespace velmarin::infra
