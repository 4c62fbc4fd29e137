/*
 * Reads three-part version texts and compares them as numbers, so 1.10.0 is newer than 1.9.0.
 * parse_version trims the text, cuts it at the dots and hands each piece to version_part; one bad
 * piece rejects the whole text.
 */
#include "domain/version.hpp"

#include <array>
#include <limits>

#include "domain/utf8.hpp"

namespace velmarin::domain {

namespace {

// Only one "+" is dropped; in "++1" the second fails the digit test.
std::optional<std::uint32_t> version_part(std::string_view part) {
    if (part.starts_with('+')) {
        part.remove_prefix(1);
    }
    if (part.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : part) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so the 64-bit value cannot overflow however long the part is;
        // 4294967296 is refused.
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    text = trim_white_space(text);
    std::array<std::uint32_t, 3> parts{};
    std::size_t count = 0;
    while (true) {
        const auto dot = text.find('.');
        if (count == parts.size()) {
            return std::nullopt;
        }
        auto part = version_part(text.substr(0, dot));
        if (!part) {
            return std::nullopt;
        }
        parts[count++] = *part;
        if (dot == std::string_view::npos) {
            break;
        }
        text.remove_prefix(dot + 1);
    }
    if (count != parts.size()) {
        return std::nullopt;
    }
    return Version{.major = parts[0], .minor = parts[1], .patch = parts[2]};
}

bool is_newer(std::string_view a, std::string_view b) {
    const auto first = parse_version(a);
    const auto second = parse_version(b);
    return first && second && *first > *second;
}

}  // namespace velmarin::domain
