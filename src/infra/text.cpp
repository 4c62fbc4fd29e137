/*
 * Converts between bytes and Base64 text and escapes text for HTML. The encoder and both decoders
 * use the same scheme: bits are pushed into a small accumulator, taken from its top as soon as a
 * full group is held, and the rest is masked off. Both decoders share base64_value; the strict one
 * refuses what the lenient one skips or drops.
 */
#include "infra/text.hpp"

namespace velmarin::infra {

int base64_value(unsigned char c, char value_62, char value_63) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == static_cast<unsigned char>(value_62)) {
        return 62;
    }
    if (c == static_cast<unsigned char>(value_63)) {
        return 63;
    }
    return -1;
}

std::string base64_encode_unpadded(std::string_view bytes, Base64Alphabet alphabet) {
    const auto character = [alphabet](std::uint32_t value) {
        if (value < 26) {
            return char('A' + value);
        }
        if (value < 52) {
            return char('a' + value - 26);
        }
        if (value < 62) {
            return char('0' + value - 52);
        }
        return value == 62 ? alphabet.value_62 : alphabet.value_63;
    };
    std::string out;
    // Four characters for three bytes, rounded up: 1 byte gives 2, 2 give 3 and 3 give 4.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::uint32_t bits = 0;
    int held = 0;
    for (unsigned char c : bytes) {
        bits = (bits << 8) | c;
        held += 8;
        while (held >= 6) {
            held -= 6;
            out += character((bits >> held) & 0x3F);
        }
        // Keeps just the bits not yet written, so the accumulator stays small however long the
        // input is.
        bits &= (1u << held) - 1;
    }
    if (held > 0) {
        // The leftover 2 or 4 bits are filled with zeros on the right. "M" (01001101) gives 19,
        // "T", then 01 becomes 010000, "Q": "TQ".
        out += character((bits << (6 - held)) & 0x3F);
    }
    return out;
}

std::optional<std::string> base64_decode_unpadded(std::string_view text, Base64Alphabet alphabet) {
    // One character beyond a multiple of four holds 6 bits, too few for a byte.
    if (text.size() % 4 == 1) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int held = 0;
    for (unsigned char c : text) {
        const int value = base64_value(c, alphabet.value_62, alphabet.value_63);
        if (value < 0) {
            return std::nullopt;
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out += static_cast<char>((bits >> held) & 0xFF);
            bits &= (1u << held) - 1;
        }
    }
    // What is left here are the unused trailing bits. "TQ" leaves 0000 and decodes to "M"; "TR"
    // leaves 0001 and is refused.
    if (bits != 0) {
        return std::nullopt;
    }
    return out;
}

std::vector<std::uint8_t> base64_decode_lenient(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t bits = 0;
    int held = 0;
    for (unsigned char c : text) {
        if (c == '=') {
            break;
        }
        const int value = base64_value(c, '+', '/');
        if (value < 0) {
            continue;
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<std::uint8_t>((bits >> held) & 0xFF));
            bits &= (1u << held) - 1;
        }
    }
    return out;
}

// Works in one pass over the input, so the "&" of an entity just written is not escaped again.
std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace velmarin::infra
