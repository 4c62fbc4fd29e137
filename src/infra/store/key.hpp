#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace velmarin::infra {

// The trimmed text of a file; none when it does not exist. The error names the file: it could not
// be read, or it is not UTF-8.
std::expected<std::optional<std::string>, std::string> read_text_if_present(
    const std::filesystem::path& path);

// The database key as 64 hexadecimal characters (or whatever text an operator put in the key
// file). Taken from `from_environment` (VELMARIN_DB_KEY as the process found it) when that is 64
// hexadecimal characters, else from `server.key` in the data directory, which is made with a new
// random key when missing. The key is never logged.
std::expected<std::string, std::string> database_key(
    const std::filesystem::path& data_dir, const std::optional<std::string>& from_environment);

}  // namespace velmarin::infra
