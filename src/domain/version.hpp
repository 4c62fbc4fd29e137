#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmarin::domain {

inline constexpr std::string_view kServerName = "velmarin-server";
inline constexpr std::string_view kServerVersion = "1.7.1";

// An "x.y.z" version, compared major first, then minor, then patch.
struct Version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;

    friend auto operator<=>(const Version&, const Version&) = default;
};

// White space around it is ignored; each part is an unsigned 32-bit decimal number, optionally
// led by one "+", leading zeros allowed. Anything else gives nothing.
std::optional<Version> parse_version(std::string_view text);

// Whether version text `a` is greater than `b`; false when either is not an "x.y.z" version.
bool is_newer(std::string_view a, std::string_view b);

}  // namespace velmarin::domain
