#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "domain/log.hpp"

namespace velmarin::server {

// "2025-03-07T08:15:02.417233Z"
void append_timestamp(std::string& out, std::chrono::system_clock::time_point when);

// Appends `value` with every control character escaped ("\n", "\t", "\u{1b}", ...) and every
// byte that is not UTF-8 replaced by U+FFFD, so a value cannot forge or break a log line.
void append_escaped(std::string& out, std::string_view value);

// One log line, line feed included; with colour the same characters carry SGR sequences.
void format_line(std::string& out, std::chrono::system_clock::time_point when,
                 domain::log::Level level, std::string_view target, std::string_view message,
                 std::span<const domain::log::Field> fields, bool colour);

}  // namespace velmarin::server
