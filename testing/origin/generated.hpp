#pragma once

#include <cstdint>
#include <string>

namespace velmarin::testing {

// The content of a generated file: every byte depends on the seed and its offset, so a byte
// fetched from the wrong place shows in the checksum. Any range is produced without holding the
// whole file.
class GeneratedFile {
  public:
    GeneratedFile(std::uint64_t size, std::uint32_t seed);

    std::uint64_t size() const { return size_; }
    // Copies `count` bytes starting at `offset` into `out`.
    void read(std::uint64_t offset, char* out, std::size_t count) const;
    std::string bytes(std::uint64_t offset, std::uint64_t count) const;
    std::string all() const { return bytes(0, size_); }
    // Lowercase hexadecimal SHA-256 of the whole file.
    std::string sha256() const;

  private:
    std::uint64_t size_;
    std::uint32_t seed_;
    std::string block_;
};

// Lowercase hexadecimal SHA-256 of some bytes.
std::string sha256_hex(const std::string& bytes);

}  // namespace velmarin::testing
