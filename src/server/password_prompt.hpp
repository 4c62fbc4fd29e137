#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace velmarin::server {

// Writes the prompt to the controlling terminal (/dev/tty, never standard output) and reads one
// line from it with echo off; answers the line without its line end. Echo comes back however the
// read ends, an interrupt included. An error when there is no terminal or reading it fails.
std::expected<std::string, std::error_code> prompt_password(std::string_view prompt);

}  // namespace velmarin::server
