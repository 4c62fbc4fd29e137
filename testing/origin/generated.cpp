/*
 * Produces repeatable file content of a chosen size without storing it, and hashes it. The
 * constructor fills one 64 KiB pseudo-random block from the seed; read() derives the bytes at an
 * offset from that block and the block's number. bytes() and sha256() are built on read(), which
 * changes no state, so several threads can read one object at once.
 */
#include "generated.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace velmarin::testing {

namespace {

constexpr std::size_t kBlock = 65536;

std::string hex(const unsigned char* digest, unsigned int length) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0f];
    }
    return out;
}

}  // namespace

GeneratedFile::GeneratedFile(std::uint64_t size, std::uint32_t seed)
    : size_(size), seed_(seed), block_(kBlock, '\0') {
    // Adding 1 gives seed 0 a state of 1; from a zero state the shifts and xors below would yield
    // zeros forever.
    std::uint32_t state = seed * 2654435761U + 1;
    for (auto& byte : block_) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state & 0xff);
    }
}

// Works block by block and does not compare offset with size_, so callers keep the range inside
// the file. Offset 70000 falls in block 1 at position 4464, and at most 61072 bytes are taken
// before the next block with its own mask.
void GeneratedFile::read(std::uint64_t offset, char* out, std::size_t count) const {
    while (count > 0) {
        const std::size_t at = offset % kBlock;
        const std::size_t take = std::min(count, kBlock - at);
        // Each block differs from the last, so the content never repeats at a block's distance.
        const auto shift = static_cast<char>((offset / kBlock) * 131 + seed_);
        // 131 is odd, so 256 blocks in a row get 256 different masks.
        for (std::size_t i = 0; i < take; ++i) {
            out[i] = static_cast<char>(block_[at + i] ^ shift);
        }
        out += take;
        offset += take;
        count -= take;
    }
}

std::string GeneratedFile::bytes(std::uint64_t offset, std::uint64_t count) const {
    std::string out(count, '\0');
    read(offset, out.data(), out.size());
    return out;
}

std::string GeneratedFile::sha256() const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    std::string buffer(1 << 20, '\0');
    // A file of 2.5 MiB is hashed in pieces of 1, 1 and 0.5 MiB; an empty one skips the loop and
    // gives the digest of no input.
    for (std::uint64_t at = 0; at < size_; at += buffer.size()) {
        const auto take =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - at));
        read(at, buffer.data(), take);
        EVP_DigestUpdate(context.get(), buffer.data(), take);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return hex(digest, length);
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return hex(digest, length);
}

}  // namespace velmarin::testing
