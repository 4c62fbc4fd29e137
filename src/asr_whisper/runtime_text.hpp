#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velmarin::asr {

// The text with a NUL at its end for the runtime, or the standard error text when it holds a NUL
// byte itself: "nul byte found in provided data at position: <index>".
std::expected<std::string, std::string> c_string(std::string_view text);

}  // namespace velmarin::asr
