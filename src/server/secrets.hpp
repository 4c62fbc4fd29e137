#pragma once

#include <optional>
#include <string>

namespace velmarin::server {

// Secrets that reach the process through its environment. Each is read once, at the very start,
// and removed from the environment so that no child process inherits it.
struct ProcessSecrets {
    std::optional<std::string> sidecar_token;
    std::optional<std::string> database_key;  // VELMARIN_DB_KEY, as it was set
};

ProcessSecrets take_process_secrets();

}  // namespace velmarin::server
