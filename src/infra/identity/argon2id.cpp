/*
 * Wraps the argon2 library for argon2id and converts between its parameters and the PHC text form.
 * hash() does the computation, with its working memory supplied by the two mapping callbacks, and
 * verify() repeats it with a decoded string's own parameters and compares. encode() and decode()
 * are opposites, so a string made by the first can be read by the second for later checks.
 */
#include "infra/identity/argon2id.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <sys/mman.h>

#include <charconv>
#include <mutex>

#include "infra/text.hpp"

namespace velmarin::infra::argon2id {

namespace {

#ifdef VELMARIN_TEST_HOOKS
std::mutex hook_mutex;
std::function<bool()> memory_hook;

bool memory_allowed() {
    // The hook runs with the lock held, so it must not call set_memory_hook() itself.
    std::lock_guard lock(hook_mutex);
    return !memory_hook || memory_hook();
}
#else
bool memory_allowed() {
    return true;
}
#endif

// The library calls this for its working memory and expects an argon2 code back. At 19,456 KiB
// that is one mapping of 19,922,944 bytes, which unmap_memory returns to the system whole.
int map_memory(std::uint8_t** memory, std::size_t bytes) {
    if (!memory_allowed()) {
        return ARGON2_MEMORY_ALLOCATION_ERROR;
    }
    void* mapped =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        return ARGON2_MEMORY_ALLOCATION_ERROR;
    }
    *memory = static_cast<std::uint8_t*>(mapped);
    return ARGON2_OK;
}

void unmap_memory(std::uint8_t* memory, std::size_t bytes) {
    ::munmap(memory, bytes);
}

std::string base64_unpadded(std::string_view bytes) {
    return base64_encode_unpadded(bytes, kBase64Standard);
}

// The PHC string never has an empty salt or hash.
std::optional<std::string> from_base64_unpadded(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    return base64_decode_unpadded(text, kBase64Standard);
}

// Takes `prefix` and then a decimal number off the front of `text`.
std::optional<std::uint32_t> take_number(std::string_view& text, std::string_view prefix) {
    if (!text.starts_with(prefix)) {
        return std::nullopt;
    }
    text.remove_prefix(prefix.size());
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // No digits, a sign or a number past 32 bits is refused, so "$m=4294967296" gives none. The
    // prefix is already gone from the text by then, so a caller must stop at the first failure.
    if (error != std::errc() || end == text.data()) {
        return std::nullopt;
    }
    text.remove_prefix(std::size_t(end - text.data()));
    return value;
}

}  // namespace

std::expected<std::string, std::string> hash(std::string_view password, std::string_view salt,
                                             const Params& params, std::size_t length) {
    std::string out(length, '\0');
    // The library's context takes pointers that are not const, so the password and salt are copied
    // rather than cast from the caller's views.
    std::string pwd(password);
    std::string salt_bytes(salt);
    argon2_context context{
        .out = reinterpret_cast<std::uint8_t*>(out.data()),
        .outlen = std::uint32_t(out.size()),
        .pwd = reinterpret_cast<std::uint8_t*>(pwd.data()),
        .pwdlen = std::uint32_t(pwd.size()),
        .salt = reinterpret_cast<std::uint8_t*>(salt_bytes.data()),
        .saltlen = std::uint32_t(salt_bytes.size()),
        .secret = nullptr,
        .secretlen = 0,
        .ad = nullptr,
        .adlen = 0,
        .t_cost = params.passes,
        .m_cost = params.memory_kib,
        .lanes = params.lanes,
        .threads = params.lanes,
        .version = params.version,
        .allocate_cbk = map_memory,
        .free_cbk = unmap_memory,
        .flags = ARGON2_DEFAULT_FLAGS,
    };
    const int code = argon2_ctx(&context, Argon2_id);
    // Wiped before the code is looked at, so the copy is cleared on failure as well as on success.
    OPENSSL_cleanse(pwd.data(), pwd.size());
    if (code != ARGON2_OK) {
        return std::unexpected(std::string(argon2_error_message(code)));
    }
    return out;
}

// Writes the version in decimal, so 0x13 appears as v=19. The order of the fields must stay as
// decode() reads it.
std::string encode(const Phc& phc) {
    return "$argon2id$v=" + std::to_string(phc.params.version) +
           "$m=" + std::to_string(phc.params.memory_kib) +
           ",t=" + std::to_string(phc.params.passes) + ",p=" + std::to_string(phc.params.lanes) +
           "$" + base64_unpadded(phc.salt) + "$" + base64_unpadded(phc.hash);
}

// Reads the fields strictly in order, each step running only if the one before succeeded. A string
// that leaves out the version, or swaps t and m, gives none.
std::optional<Phc> decode(std::string_view text) {
    Phc phc;
    auto version = take_number(text, "$argon2id$v=");
    auto memory = version ? take_number(text, "$m=") : std::nullopt;
    auto passes = memory ? take_number(text, ",t=") : std::nullopt;
    auto lanes = passes ? take_number(text, ",p=") : std::nullopt;
    if (!lanes || !text.starts_with('$')) {
        return std::nullopt;
    }
    text.remove_prefix(1);
    // What remains is salt, dollar, hash: in "c2FsdA$aGFzaA" the salt ends at index 6 and the hash
    // starts at 7.
    auto dollar = text.find('$');
    if (dollar == std::string_view::npos) {
        return std::nullopt;
    }
    auto salt = from_base64_unpadded(text.substr(0, dollar));
    auto hash = from_base64_unpadded(text.substr(dollar + 1));
    if (!salt || !hash) {
        return std::nullopt;
    }
    return Phc{
        .params =
            Params{.version = *version, .memory_kib = *memory, .passes = *passes, .lanes = *lanes},
        .salt = std::move(*salt),
        .hash = std::move(*hash)};
}

// Asks for as many bytes as the stored hash has, so both sides of the comparison are equally long.
// An error means that no comparison took place.
std::expected<bool, std::string> verify(const Phc& phc, std::string_view password) {
    auto computed = hash(password, phc.salt, phc.params, phc.hash.size());
    if (!computed) {
        return std::unexpected(computed.error());
    }
    return CRYPTO_memcmp(computed->data(), phc.hash.data(), phc.hash.size()) == 0;
}

#ifdef VELMARIN_TEST_HOOKS
// An empty function removes the hook, and mappings are then allowed again.
void set_memory_hook(std::function<bool()> hook) {
    std::lock_guard lock(hook_mutex);
    memory_hook = std::move(hook);
}
#endif

}  // namespace velmarin::infra::argon2id
