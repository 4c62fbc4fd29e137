#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/args.hpp"

namespace velmarin::server {

enum class OptionKind { Flag, One, List, Repeatable };
enum class ValueKind { Text, Path, SocketAddress, U32, U64, Count, ProcessId };

struct OptionSpec {
    std::string_view name;
    std::string_view value_name;
    OptionKind kind;
    ValueKind value;
    std::string_view env;
    std::string_view default_value;
    std::string_view help;
    // Paragraphs after the short help under --help.
    std::vector<std::string_view> long_help;
};

// Every option in the order help lists them.
std::span<const OptionSpec> option_specs();

inline constexpr std::string_view kAbout = "Velmarin on-premise inference server";
inline constexpr std::string_view kDefaultUpdateEndpoint =
    "https://updates.velmarin.app/v1/server/latest";

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvLookup process_environment();

// What the command line asks for instead of running: help, the version or a usage error. The
// text goes to standard output when the status is 0, else to standard error.
struct Exit {
    std::string text;
    int status;
};

std::variant<Args, Exit> parse_command_line(std::span<const std::string> arguments,
                                            const EnvLookup& env);

std::string help_text(bool long_form);
std::string version_text();
std::string usage_error(std::string_view message);

}  // namespace velmarin::server
