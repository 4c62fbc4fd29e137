#include "infra/peer/proof.hpp"

#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/text_forms.hpp"

namespace {

using velmarin::app::CertificatePin;
using velmarin::app::PairingRole;
using velmarin::app::PairingTranscript;
using velmarin::infra::certificate_pin;
using velmarin::infra::encode_transcript;
using velmarin::infra::envelope_key;
using velmarin::infra::PeerProof;

std::vector<std::uint8_t> counting(std::uint8_t from, std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::uint8_t>(from + i);
    }
    return bytes;
}

CertificatePin pin_of_text(std::string_view text) {
    std::array<std::uint8_t, 32> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    CertificatePin pin{};
    std::copy_n(digest.begin(), pin.size(), pin.begin());
    return pin;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    return velmarin::domain::lower_hex(bytes);
}

std::string hex(std::string_view bytes) {
    return hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

PairingTranscript known_transcript() {
    return PairingTranscript{
        .window_id = "7K3Q",
        .client_nonce = counting(0x00, 16),
        .server_nonce = counting(0x10, 16),
        .host_pin = pin_of_text("host"),
        .joiner_pin = pin_of_text("joiner"),
    };
}

// Computed with Python's hmac and hashlib, apart from this code.
TEST(PeerProof, MatchesTheKnownAnswers) {
    const auto transcript = known_transcript();
    EXPECT_EQ(hex(PeerProof::sign(transcript, "4711", PairingRole::Joiner)),
              "c5c2c3fd9748621036b2a47fe6205d967acdb7d1cfaa8ffbeb4e1d9506e03d6c");
    EXPECT_EQ(hex(PeerProof::sign(transcript, "4711", PairingRole::Host)),
              "77e7d3418bf4830dc3cd437f1de8e760d1d7450bd2fefcde462a941bf11c73cc");
    const auto key = envelope_key(counting(0x20, 32), counting(0x40, 32), transcript.client_nonce,
                                  transcript.server_nonce);
    EXPECT_EQ(hex(key.expose()),
              "593d8e46fbb9848a25a09dd63c404a92eef7723b580695c88a09fa41b5a22eb4");
}

TEST(PeerProof, EncodesEachFieldBehindItsOwnLength) {
    PairingTranscript transcript{.window_id = "", .client_nonce = {}, .server_nonce = {0xAA}};
    transcript.host_pin.fill(0x01);
    transcript.joiner_pin.fill(0x02);
    const auto encoded = encode_transcript(transcript);
    EXPECT_EQ(hex(encoded),
              "00000000"
              "00000000"
              "00000001aa"
              "01010101010101010101"
              "02020202020202020202");

    transcript.window_id = "7K3Q";
    transcript.client_nonce = counting(0, 3);
    EXPECT_EQ(hex(encode_transcript(transcript)).substr(0, 30),
              "00000004374b3351"
              "00000003000102");
}

TEST(PeerProof, ChecksOnlyExactlyTheSignedBytes) {
    const auto transcript = known_transcript();
    const auto joiner = PeerProof::sign(transcript, "4711", PairingRole::Joiner);
    std::vector<std::uint8_t> proof(joiner.begin(), joiner.end());
    EXPECT_TRUE(PeerProof::verify(transcript, "4711", PairingRole::Joiner, proof));

    struct Case {
        std::string name;
        std::vector<std::uint8_t> proof;
        std::string code;
        PairingRole role;
    };
    auto last_byte_changed = proof;
    last_byte_changed.back() ^= 1;
    auto short_by_one = proof;
    short_by_one.pop_back();
    auto long_by_one = proof;
    long_by_one.push_back(0);
    const Case refused[] = {
        {.name = "31 bytes", .proof = short_by_one, .code = "4711", .role = PairingRole::Joiner},
        {.name = "33 bytes", .proof = long_by_one, .code = "4711", .role = PairingRole::Joiner},
        {.name = "empty", .proof = {}, .code = "4711", .role = PairingRole::Joiner},
        {.name = "last byte",
         .proof = last_byte_changed,
         .code = "4711",
         .role = PairingRole::Joiner},
        {.name = "as host", .proof = proof, .code = "4711", .role = PairingRole::Host},
        {.name = "leading space", .proof = proof, .code = " 4711", .role = PairingRole::Joiner},
        {.name = "trailing space", .proof = proof, .code = "4711 ", .role = PairingRole::Joiner},
        {.name = "empty code", .proof = proof, .code = "", .role = PairingRole::Joiner},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(PeerProof::verify(transcript, c.code, c.role, c.proof)) << c.name;
    }
}

TEST(PeerProof, EveryBoundFieldChangesTheProofAndTheKey) {
    const auto base = known_transcript();
    const auto proof = PeerProof::sign(base, "4711", PairingRole::Joiner);

    auto swapped_pins = base;
    std::swap(swapped_pins.host_pin, swapped_pins.joiner_pin);
    auto swapped_nonces = base;
    std::swap(swapped_nonces.client_nonce, swapped_nonces.server_nonce);
    auto other_window = base;
    other_window.window_id = "7K3R";
    auto long_nonce = base;
    long_nonce.client_nonce = counting(0, 1000);
    for (const auto* changed : {&swapped_pins, &swapped_nonces, &other_window, &long_nonce}) {
        EXPECT_NE(PeerProof::sign(*changed, "4711", PairingRole::Joiner), proof);
    }
    EXPECT_EQ(PeerProof::sign(base, "", PairingRole::Joiner).size(), 32u);

    const auto a = counting(0x20, 32), b = counting(0x40, 32);
    const auto key = envelope_key(a, b, base.client_nonce, base.server_nonce);
    EXPECT_NE(envelope_key(b, a, base.client_nonce, base.server_nonce), key);
    EXPECT_NE(envelope_key(a, b, base.server_nonce, base.client_nonce), key);
    // A joiner that sends no half still gets a key, from the host's half alone.
    EXPECT_EQ(envelope_key({}, b, {}, {}).expose().size(), 32u);
}

constexpr std::string_view kEmptyPin = "e3b0c44298fc1c149afb";

TEST(CertificatePin, PinsTheFirstBlockOnly) {
    const std::string body = "MIIBAAEC\nAwQF\n";
    const std::string block =
        "-----BEGIN CERTIFICATE-----\n" + body + "-----END CERTIFICATE-----\n";
    const auto expected = velmarin::infra::pin_of_der(
        std::vector<std::uint8_t>{0x30, 0x82, 0x01, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05});
    struct Case {
        std::string name;
        std::string pem;
        std::string pin;  // hex
    };
    const Case cases[] = {
        {.name = "one block", .pem = block, .pin = hex(expected)},
        {.name = "crlf",
         .pem = "-----BEGIN CERTIFICATE-----\r\nMIIBAAEC\r\nAwQF\r\n-----END X-----\r\n",
         .pin = hex(expected)},
        {.name = "text around",
         .pem = "subject=x\n" + block + "trailing words\n",
         .pin = hex(expected)},
        {.name = "chain",
         .pem = block + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
         .pin = hex(expected)},
        {.name = "no end line",
         .pem = "-----BEGIN CERTIFICATE-----\nMIIBAAEC\nAwQF",
         .pin = hex(expected)},
        {.name = "not pem", .pem = "MIIBAAECAwQF", .pin = std::string(kEmptyPin)},
        {.name = "empty", .pem = "", .pin = std::string(kEmptyPin)},
        {.name = "begin only", .pem = "-----BEGIN", .pin = std::string(kEmptyPin)},
        {.name = "binary",
         .pem = std::string("-----BEGIN X\n\xff\x00\x80==", 18),
         .pin = std::string(kEmptyPin)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(certificate_pin(c.pem)), c.pin) << c.name;
    }
}

TEST(PairNonce, GivesFreshBytesOfTheLengthAsked) {
    EXPECT_EQ(velmarin::infra::pair_nonce(0).size(), 0u);
    const auto a = velmarin::infra::pair_nonce(16);
    EXPECT_EQ(a.size(), 16u);
    EXPECT_NE(a, velmarin::infra::pair_nonce(16));
}

}  // namespace
