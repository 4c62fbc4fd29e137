#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace velmarin::infra {

// Bytes from the cryptographic generator, which the operating system's random source seeds; the
// error is the generator's own text.
std::expected<std::vector<std::uint8_t>, std::string> random_bytes(std::size_t count);

// `count` random bytes as 2 * count lowercase hexadecimal characters.
std::expected<std::string, std::string> random_hex(std::size_t count);

}  // namespace velmarin::infra
