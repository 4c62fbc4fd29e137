#include "domain/text_forms.hpp"

#include <cstdint>
#include <cstdio>

namespace velmarin::domain {

namespace {

// whole + fraction/scale written with the fraction's trailing zeros removed.
std::string decimal(std::uint64_t whole, std::uint64_t fraction, std::uint64_t scale,
                    std::string_view unit) {
    std::string out = std::to_string(whole);
    if (fraction != 0) {
        std::string digits;
        for (std::uint64_t s = scale / 10; s > 0; s /= 10) {
            digits.push_back(static_cast<char>('0' + (fraction / s) % 10));
        }
        while (!digits.empty() && digits.back() == '0') {
            digits.pop_back();
        }
        out.append(".").append(digits);
    }
    out.append(unit);
    return out;
}

}  // namespace

std::string duration_debug(std::chrono::nanoseconds duration) {
    const auto ns = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
    if (ns >= 1'000'000'000) {
        return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000, "s");
    }
    if (ns >= 1'000'000) {
        return decimal(ns / 1'000'000, ns % 1'000'000, 1'000'000, "ms");
    }
    if (ns >= 1'000) {
        return decimal(ns / 1'000, ns % 1'000, 1'000, "µs");
    }
    return decimal(ns, 0, 1, "ns");
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string lower_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 0x0F]);
    }
    return text;
}

std::string echo(std::string_view value) {
    if (value.size() <= kLongestEcho) {
        return std::string(value);
    }
    std::size_t cut = kLongestEcho;
    // Never end inside a character: step back over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return std::string(value.substr(0, cut)) + "... (cut from " + std::to_string(value.size()) +
           " bytes)";
}

}  // namespace velmarin::domain
