#pragma once

#include <string_view>

namespace velmarin::domain {

inline constexpr std::string_view kServerName = "velmarin-server";
inline constexpr std::string_view kServerVersion = "1.7.1";

}  // namespace velmarin::domain
