/*
 * Copies text for a C interface, refusing an embedded NUL because a C reader would stop there and
 * lose the rest.
 */
#include "asr_whisper/runtime_text.hpp"

namespace velmarin::asr {
std::expected<std::string, std::string> c_string(std::string_view text) {
    const auto nul = text.find('\0');
    if (nul != std::string_view::npos) {
        return std::unexpected("nul byte found in provided data at position: " +
                               std::to_string(nul));
    }
    return std::string(text);
}

}  // namespace velmarin::asr
