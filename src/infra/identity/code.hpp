#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "infra/identity/certificate_pin.hpp"

namespace velmarin::infra {

using EnrolmentSecret = std::array<std::uint8_t, 12>;

// What an enrolment code carries: the deployment's enrolment secret, which the server checks, and
// the pin of its authority certificate, which the workstation checks.
struct EnrolmentCode {
    EnrolmentSecret secret{};
    CertificatePin pin{};

    friend bool operator==(const EnrolmentCode&, const EnrolmentCode&) = default;
};

// 44 characters: a version byte, the secret and the pin in Crockford Base32, in groups of five
// joined by "-", e.g. "05XYZ-....-.." .
std::string encode_enrolment_code(const EnrolmentSecret& secret, const CertificatePin& pin);

// Read back as a person may have typed it: any case, hyphens and white space anywhere, I and L
// for 1, O for 0, U for V. Anything that is not a version-1 code gives nullopt.
std::optional<EnrolmentCode> decode_enrolment_code(std::string_view text);

}  // namespace velmarin::infra
