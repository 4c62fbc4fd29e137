#pragma once

#include <cstdint>
#include <string>

namespace velmarin::server {

inline constexpr std::uint32_t kProtocolMajor = 1;
inline constexpr std::uint32_t kProtocolMinor = 2;

// The one line on standard output that tells whoever started the server where it listens.
std::string readiness_line(std::uint16_t port, long pid);

// Writes the line to standard output in one write; standard output may be a pipe, which would
// otherwise hold the line in a buffer.
void print_readiness_line(std::uint16_t port);

}  // namespace velmarin::server
