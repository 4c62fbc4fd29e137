/*
 * Settles how far a kept decode state may be reused, by comparing a recorded checksum with the
 * library on disk. kept_state_reuse reads one line from the record in the build directory, checks
 * its shape, hashes the library beside it with sha256_of_file and compares the two. A failure at
 * any of these steps gives the limited rule together with its reason, so the wider rule needs a
 * complete match.
 */
#include "asr_whisper/reseeding_record.hpp"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "domain/utf8.hpp"

namespace velmarin::asr {
namespace {

constexpr std::string_view kLibrary = "libwhisper.so";
constexpr std::size_t kHexDigits = 64;

std::string path_text(const std::filesystem::path& path) {
    return domain::lossy_utf8(path.native());
}

}  // namespace

std::expected<std::string, std::string> sha256_of_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected(path_text(path) + ": " + std::strerror(errno));
    }
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(),
                                                                         EVP_MD_CTX_free);
    if (digest == nullptr || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
        return std::unexpected("sha256 unavailable");
    }
    std::array<char, 1 << 16> buffer{};
    // The last read usually comes up short and sets failbit, so gcount lets its bytes through: a
    // file of 70000 bytes gives 65536, then 4464, then 0, which ends the loop.
    while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
        EVP_DigestUpdate(digest.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    // Reaching the end sets only eofbit and failbit; badbit marks a real read error, after which
    // the digest would cover just part of the file.
    if (in.bad()) {
        return std::unexpected(path_text(path) + ": read failed");
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> sum{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest.get(), sum.data(), &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(kHex[sum[i] >> 4]);
        hex.push_back(kHex[sum[i] & 0xF]);
    }
    return hex;
}

KeptStateReuse kept_state_reuse(const std::filesystem::path& build_dir) {
    const auto limited = [](std::string why) {
        return KeptStateReuse{.rule = KeptStateRule::GreedyWithoutFallback, .why = std::move(why)};
    };
    std::ifstream record(build_dir / kReseedingRecord);
    if (!record) {
        return limited(
            "no record of setup's build says this libwhisper.so reseeds its first "
            "decoder at every decode");
    }
    // "<sha256>  libwhisper.so", or with " *" for sha256sum's binary mode.
    std::string line;
    std::getline(record, line);
    // The length, 64 + 2 + 13 = 79, is tested first: on a shorter line, such as an empty one,
    // substr(kHexDigits, 2) could start beyond the end and throw.
    const bool well_formed =
        line.size() == kHexDigits + 2 + kLibrary.size() &&
        (line.substr(kHexDigits, 2) == "  " || line.substr(kHexDigits, 2) == " *") &&
        line.ends_with(kLibrary);
    if (!well_formed) {
        return limited("the record beside libwhisper.so is not one setup writes");
    }
    const auto sum = sha256_of_file(build_dir / kLibrary);
    if (!sum) {
        return limited("libwhisper.so cannot be read for its record: " + sum.error());
    }
    // Compared as text against lowercase digits, so a record with uppercase letters counts as
    // another library.
    if (line.substr(0, kHexDigits) != *sum) {
        return limited("the record beside libwhisper.so describes another library");
    }
    return KeptStateReuse{.rule = KeptStateRule::AnyDecode,
                          .why =
                              "setup's build records that this libwhisper.so reseeds every "
                              "decoder at every decode"};
}

}  // namespace velmarin::asr
