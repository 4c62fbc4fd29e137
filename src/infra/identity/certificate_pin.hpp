#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace velmarin::infra {

// What a workstation checks a certificate against before trusting it: the first 10 bytes of
// SHA-256 over the certificate's DER.
using CertificatePin = std::array<std::uint8_t, 10>;

CertificatePin certificate_pin(std::span<const std::uint8_t> der);

}  // namespace velmarin::infra
