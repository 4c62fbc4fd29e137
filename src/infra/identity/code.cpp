/*
 * Turns a secret and a pin into a code a person can type, and back. Encoding lays version, secret
 * and pin out as 23 bytes and cuts them into 5-bit characters; decoding gathers 5 bits per
 * character back into bytes and splits them at the same offsets. Both directions keep unfinished
 * bits in a small accumulator, with `held` counting them. The alphabet, version and payload size
 * are shared, so changing one of them makes codes already handed out unreadable.
 */
#include "infra/identity/code.hpp"

#include <algorithm>
#include <vector>

#include "domain/utf8.hpp"

namespace velmarin::infra {

namespace {

// A character's position is its value, which both directions rely on. I, L, O and U are absent, so
// code_value can map them to other characters without ambiguity.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kPayloadBytes = 1 + 12 + 10;

// This is Unicode's full set of white space, written out so that the result does not depend on the
// locale.
bool is_white_space(char32_t c) {
    switch (c) {
        case U'\t':
        case U'\n':
        case U'\v':
        case U'\f':
        case U'\r':
        case U' ':
        case U'\u0085':
        case U'\u00A0':
        case U'\u1680':
        case U'\u2028':
        case U'\u2029':
        case U'\u202F':
        case U'\u205F':
        case U'\u3000':
            return true;
        default:
            return c >= U'\u2000' && c <= U'\u200A';
    }
}

// The value of one significant character, or -1 for a character a code never holds.
int code_value(char32_t c) {
    if (c >= U'a' && c <= U'z') {
        c = c - U'a' + U'A';
    }
    switch (c) {
        case U'I':
        case U'L':
            return 1;
        case U'O':
            return 0;
        case U'U':
            return 27;
        default:
            break;
    }
    // This must come before the cast to char, which would cut U+0141 down to 0x41 and accept it as
    // "A".
    if (c > 0x7F) {
        return -1;
    }
    const auto at = kAlphabet.find(static_cast<char>(c));
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::string encode_enrolment_code(const EnrolmentSecret& secret, const CertificatePin& pin) {
    std::array<std::uint8_t, kPayloadBytes> payload{};
    payload[0] = kVersion;
    std::copy(secret.begin(), secret.end(), payload.begin() + 1);
    std::copy(pin.begin(), pin.end(), payload.begin() + 1 + secret.size());

    std::string characters;
    std::uint32_t bits = 0;
    int held = 0;
    // The version byte 00000001 gives 00000, so a code starts with "0"; its last three bits, 001,
    // join the top two of the secret, so the second character is one of 4 to 7.
    for (std::uint8_t byte : payload) {
        bits = (bits << 8) | byte;
        held += 8;
        while (held >= 5) {
            held -= 5;
            characters += kAlphabet[(bits >> held) & 0x1F];
        }
        bits &= (1u << held) - 1;
    }
    // 184 bits fill 36 characters and leave 4, which are moved up by one zero bit to make the
    // 37th.
    if (held > 0) {
        characters += kAlphabet[(bits << (5 - held)) & 0x1F];
    }

    std::string code;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        if (i > 0 && i % 5 == 0) {
            code += '-';
        }
        code += characters[i];
    }
    return code;
}

std::optional<EnrolmentCode> decode_enrolment_code(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    std::uint32_t bits = 0;
    int held = 0;
    while (!text.empty()) {
        const auto point = domain::decode_utf8(text);
        if (!point) {
            return std::nullopt;  // not text at all
        }
        text.remove_prefix(point->length);
        if (point->value == U'-' || is_white_space(point->value)) {
            continue;
        }
        const int value = code_value(point->value);
        if (value < 0) {
            return std::nullopt;
        }
        bits = (bits << 5) | static_cast<std::uint32_t>(value);
        held += 5;
        // At most 7 bits are held before a character adds its 5, so one character completes at
        // most one byte and an `if` is enough.
        if (held >= 8) {
            held -= 8;
            bytes.push_back(static_cast<std::uint8_t>((bits >> held) & 0xFF));
            bits &= (1u << held) - 1;
            if (bytes.size() > kPayloadBytes) {
                return std::nullopt;  // longer than any code; no need to read on
            }
        }
    }
    // Empty or short text ends here too; the size is tested first so that bytes[0] exists.
    if (bytes.size() != kPayloadBytes || bytes[0] != kVersion) {
        return std::nullopt;
    }
    EnrolmentCode code;
    std::copy_n(bytes.begin() + 1, code.secret.size(), code.secret.begin());
    std::copy_n(bytes.begin() + 1 + code.secret.size(), code.pin.size(), code.pin.begin());
    return code;
}

}  // namespace velmarin::infra
