#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmarin::server {

// One decoded code point and the bytes it took; nullopt for a byte sequence that is not UTF-8
// (then the caller skips one byte).
struct CodePoint {
    char32_t value;
    std::size_t length;
};
std::optional<CodePoint> decode_utf8(std::string_view text);

bool is_valid_utf8(std::string_view text);

}  // namespace velmarin::server
