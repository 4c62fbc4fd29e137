#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velmarin::asr {

// Text from the runtime as UTF-8: each maximal run of bytes that cannot start or continue a
// character becomes one U+FFFD, as the standard lossy decoders do.
std::string lossy_utf8(std::string_view bytes);

// The text with a NUL at its end for the runtime, or the standard error text when it holds a NUL
// byte itself: "nul byte found in provided data at position: <index>".
std::expected<std::string, std::string> c_string(std::string_view text);

}  // namespace velmarin::asr
