#include "asr_whisper/runtime_text.hpp"

#include <cstdint>

namespace velmarin::asr {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Lead {
    int length;  // bytes of the whole character; 0 when the byte cannot start one
    std::uint8_t second_low;
    std::uint8_t second_high;
};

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
            i = lead.length > 0 ? j - 1 : i + 1;
        }
    }
    return out;
}

std::expected<std::string, std::string> c_string(std::string_view text) {
    const auto nul = text.find('\0');
    if (nul != std::string_view::npos) {
        return std::unexpected("nul byte found in provided data at position: " +
                               std::to_string(nul));
    }
    return std::string(text);
}

}  // namespace velmarin::asr
