/*
 * Moves each secret out of the environment into a string of its own, so a second call finds
 * nothing.
 */
#include "server/secrets.hpp"

#include <cstdlib>

namespace velmarin::server {

namespace {

std::optional<std::string> take(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    // Copied before unsetenv, which may invalidate the pointer getenv returned.
    std::string copy = value;
    ::unsetenv(name);
    return copy;
}

}  // namespace

ProcessSecrets take_process_secrets() {
    return ProcessSecrets{
        .sidecar_token = take("VELMARIN_SIDECAR_TOKEN"),
        .database_key = take("VELMARIN_DB_KEY"),
    };
}

}  // namespace velmarin::server
