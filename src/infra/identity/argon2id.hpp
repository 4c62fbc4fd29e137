#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// argon2id with its working memory mapped for each computation and unmapped right after it. The
// allocator would keep a freed block of that size (19 MiB here) in the arena of the thread that
// used it, so a burst of sign-ins on many threads left the process that much bigger for good.
namespace velmarin::infra::argon2id {

struct Params {
    std::uint32_t version = 0x13;
    std::uint32_t memory_kib = 0;
    std::uint32_t passes = 0;
    std::uint32_t lanes = 0;
};

// The hash of `password` with `salt`, `length` bytes long; the error is the library's text.
std::expected<std::string, std::string> hash(std::string_view password, std::string_view salt,
                                             const Params& params, std::size_t length);

// The PHC string: $argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>, both in unpadded Base64.
struct Phc {
    Params params;
    std::string salt;
    std::string hash;
};
std::string encode(const Phc& phc);
// None for anything but an argon2id string of exactly that form.
std::optional<Phc> decode(std::string_view text);

// Whether `password` gives the hash `phc` records; the error is the library's text.
std::expected<bool, std::string> verify(const Phc& phc, std::string_view password);

#ifdef VELMARIN_TEST_HOOKS
// Asked before each computation maps its working memory; false fails the mapping, as a system
// out of memory would. An empty hook puts the plain mapping back.
void set_memory_hook(std::function<bool()> hook);
#endif

}  // namespace velmarin::infra::argon2id
