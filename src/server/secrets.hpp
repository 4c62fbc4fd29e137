#pragma once

#include <optional>
#include <string>

namespace velmarin::server {

// Secrets that reach the process through its environment. Each is read once, at the very start,
// and removed from the environment so that no child process inherits it.
struct ProcessSecrets {
    std::optional<std::string> sidecar_token;
};

ProcessSecrets take_process_secrets();

}  // namespace velmarin::server
