/*
 * Draws bytes from OpenSSL's generator and returns failures as text, with the hexadecimal form
 * built on the raw one.
 */
#include "infra/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "domain/text_forms.hpp"

namespace velmarin::infra {

std::expected<std::vector<std::uint8_t>, std::string> random_bytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    // A count of 0 succeeds with an empty vector, without touching the generator.
    if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
        char text[256] = "the random generator failed";
        // Takes the oldest queued OpenSSL error; with none queued, the fixed text above stands.
        if (auto code = ERR_get_error(); code != 0) {
            ERR_error_string_n(code, text, sizeof text);
        }
        return std::unexpected(std::string(text));
    }
    return bytes;
}

std::expected<std::string, std::string> random_hex(std::size_t count) {
    auto bytes = random_bytes(count);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    return domain::lower_hex(*bytes);
}

}  // namespace velmarin::infra
