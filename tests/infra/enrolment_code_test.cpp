#include <gtest/gtest.h>

#include <string>

#include "infra/identity/code.hpp"

namespace velmarin::infra {
namespace {

constexpr EnrolmentSecret kSecret = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
                                     0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb};
constexpr CertificatePin kPin = {0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88, 0x77, 0x66};

std::string without(std::string text, char c) {
    std::erase(text, c);
    return text;
}

std::string lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

TEST(EnrolmentCode, IsFortyFourCharactersInGroupsOfFiveStartingWithTheVersion) {
    for (std::uint8_t fill : {0x00, 0x5a, 0xff}) {
        EnrolmentSecret secret;
        secret.fill(fill);
        CertificatePin pin;
        pin.fill(static_cast<std::uint8_t>(~fill));
        const auto code = encode_enrolment_code(secret, pin);
        ASSERT_EQ(code.size(), 44u) << code;
        for (std::size_t i = 0; i < code.size(); ++i) {
            EXPECT_EQ(code[i] == '-', (i + 1) % 6 == 0) << code << " at " << i;
        }
        EXPECT_EQ(code[0], '0');
        EXPECT_NE(std::string_view("4567").find(code[1]), std::string_view::npos) << code;
        EXPECT_EQ(decode_enrolment_code(code), (EnrolmentCode{.secret = secret, .pin = pin}));
    }
}

TEST(EnrolmentCode, ReadsBackHowEverAPersonTypedIt) {
    const auto code = encode_enrolment_code(kSecret, kPin);
    const EnrolmentCode expected{.secret = kSecret, .pin = kPin};
    const auto look_alike = [&](char from, char to) {
        std::string text = code;
        for (char& c : text) {
            if (c == from) {
                c = to;
            }
        }
        return text;
    };
    std::string spaced;
    for (char c : without(code, '-')) {
        spaced += c;
        spaced += " \t\n";
    }
    const std::string typed[] = {
        code,
        lower(code),
        without(code, '-'),
        spaced,
        "\r\n " + code + " \n",
        look_alike('1', 'I'),
        look_alike('1', 'l'),
        look_alike('0', 'O'),
        look_alike('0', 'o'),
        look_alike('V', 'U'),
        // Every Unicode white space counts as a separator.
        "\u00A0" + code + "\u3000\u2009\u202F\u0085\u2028",
    };
    for (const auto& text : typed) {
        EXPECT_EQ(decode_enrolment_code(text), expected) << text;
    }
}

TEST(EnrolmentCode, AnythingElseDecodesToNone) {
    const auto code = encode_enrolment_code(kSecret, kPin);
    const auto bare = without(code, '-');
    const std::string refused[] = {
        "",
        "- - -\t-",
        code + "*",
        "=" + code,
        code.substr(0, 10) + "_" + code.substr(10),
        code.substr(0, 3) + "\xc3\xa9" + code.substr(3),  // a letter with an accent
        code.substr(0, 3) + "\xff" + code.substr(3),      // not UTF-8 at all
        bare.substr(0, 36),                               // 22 bytes
        bare + "00",                                      // 24 bytes
        "1" + bare.substr(1),                             // another version
        std::string(100000, '0'),
    };
    for (const auto& text : refused) {
        EXPECT_FALSE(decode_enrolment_code(text)) << text;
    }
    // One more alphabet character only adds bits that are dropped.
    EXPECT_EQ(decode_enrolment_code(code + "Z"), (EnrolmentCode{.secret = kSecret, .pin = kPin}));
}

}  // namespace
}  // namespace velmarin::infra
