#pragma once

#include <filesystem>
#include <system_error>

namespace velmarin::infra {

// Creates `path` and its missing parents with mode 0700: what the server keeps is nobody
// else's to read. Existing directories keep their mode.
std::error_code create_private_directories(const std::filesystem::path& path);

}  // namespace velmarin::infra
