/*
 * Reads text that may not be UTF-8. lossy_utf8 checks byte ranges through lead_of and copies whole
 * characters without working out their values; decode_utf8 works out the value and tests it at the
 * end, and validation, trimming and splitting step through the text with it. Trimming and
 * splitting return views into the caller's text, so that text must outlive the results.
 */
#include "domain/utf8.hpp"

#include <algorithm>
#include <cstdint>

namespace velmarin::domain {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Lead {
    int length;  // bytes of the whole character; 0 when the byte cannot start one
    std::uint8_t second_low;
    std::uint8_t second_high;
};

// The second-byte ranges shut out by bytes what decode_utf8 refuses by value. E0 and F0 need a
// higher second byte to avoid overlong forms, ED stops at 9F before the surrogates, and F4 stops
// at 8F because F4 8F BF BF is U+10FFFF. C0, C1, F5 and above, and continuation bytes cannot start
// a character.
Lead lead_of(std::uint8_t b) {
    if (b >= 0xC2 && b <= 0xDF) {
        return {2, 0x80, 0xBF};
    }
    if (b == 0xE0) {
        return {3, 0xA0, 0xBF};
    }
    if (b == 0xED) {
        return {3, 0x80, 0x9F};
    }
    if (b >= 0xE1 && b <= 0xEF) {
        return {3, 0x80, 0xBF};
    }
    if (b == 0xF0) {
        return {4, 0x90, 0xBF};
    }
    if (b >= 0xF1 && b <= 0xF3) {
        return {4, 0x80, 0xBF};
    }
    if (b == 0xF4) {
        return {4, 0x80, 0x8F};
    }
    return {0, 0, 0};
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<std::uint8_t>(bytes[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        const Lead lead = lead_of(b);
        std::size_t j = i + 1;
        bool complete = lead.length > 0;
        // A failing pass still runs the increments, so j ends one past the byte that did not fit.
        // In E2 82 41 the byte 41 fails at index 2, j ends at 3, and reading resumes at j - 1 = 2,
        // giving U+FFFD and then "A".
        for (int k = 1; complete && k < lead.length; ++k, ++j) {
            const auto c = j < bytes.size() ? static_cast<std::uint8_t>(bytes[j]) : 0;
            const std::uint8_t low = k == 1 ? lead.second_low : 0x80;
            const std::uint8_t high = k == 1 ? lead.second_high : 0xBF;
            complete = j < bytes.size() && c >= low && c <= high;
        }
        if (complete) {
            out.append(bytes.substr(i, j - i));
            i = j;
        } else {
            // The broken character ends before the byte that did not fit, which starts afresh.
            out.append(kReplacement);
            // This always moves forward by at least one byte, so the loop ends on any input. For a
            // character cut off by the end of the text, j - 1 is bytes.size().
            i = lead.length > 0 ? j - 1 : i + 1;
        }
    }
    return out;
}

std::optional<CodePoint> decode_utf8(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char first = byte(0);
    if (first < 0x80) {
        return CodePoint{first, 1};
    }
    std::size_t length = 0;
    char32_t value = 0;
    // The smallest value that needs this many bytes. C0 80 gives 0, below 0x80, and is refused as
    // overlong.
    char32_t minimum = 0;
    if ((first & 0xE0) == 0xC0) {
        length = 2;
        value = first & 0x1F;
        minimum = 0x80;
    } else if ((first & 0xF0) == 0xE0) {
        length = 3;
        value = first & 0x0F;
        minimum = 0x800;
    } else if ((first & 0xF8) == 0xF0) {
        length = 4;
        value = first & 0x07;
        minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() < length) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return std::nullopt;
        }
        // Each continuation byte adds six low bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        value = (value << 6) | (byte(i) & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return std::nullopt;
    }
    return CodePoint{value, length};
}

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        auto point = decode_utf8(text);
        if (!point) {
            return false;
        }
        text.remove_prefix(point->length);
    }
    return true;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    // The end of the last character that is not white space, found in one pass from the front.
    std::size_t begin = text.size();
    std::size_t end = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        auto point = decode_utf8(text.substr(i));
        // A byte that does not decode counts as one byte of visible text, so trimming keeps it.
        const std::size_t length = point ? point->length : 1;
        if (!point || !is_white_space(point->value)) {
            begin = std::min(begin, i);
            end = i + length;
        }
        i += length;
    }
    // When nothing but white space was seen, begin is still text.size() and end still 0, which
    // gives the empty view.
    return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        auto point = decode_utf8(text.substr(i));
        const std::size_t length = point ? point->length : 1;
        if (point && is_white_space(point->value)) {
            // i equals start at the front of the text and right after another white space
            // character, so runs produce no empty words.
            if (i > start) {
                words.push_back(text.substr(start, i - start));
            }
            start = i + length;
        }
        i += length;
    }
    if (start < text.size()) {
        words.push_back(text.substr(start));
    }
    return words;
}

}  // namespace velmarin::domain
