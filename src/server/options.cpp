/*
 * Turns the command line, the environment and the option table into an `Args`, or into an `Exit`
 * holding help, the version or the first error met. `parse_command_line` gathers text in one map
 * from option name to `Given`: the arguments go in first, then the environment and the table's
 * defaults fill what they left open. Text from the arguments and the environment passes
 * `check_value` before it is stored. `fill_args` runs last and converts the stored text through
 * `Filler`, which unwraps results without handling errors and so depends on those earlier steps.
 */
#include "server/options.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <limits>
#include <map>

#include "domain/utf8.hpp"
#include "domain/version.hpp"

namespace velmarin::server {

namespace {

std::string display_name(const OptionSpec& spec) {
    std::string text = "--" + std::string(spec.name);
    if (spec.kind != OptionKind::Flag) {
        text += " <" + std::string(spec.value_name) + ">";
    }
    return text;
}

enum class Sign { Refused, Allowed };

// Decimal digits up to `max`; a leading "+" only where the option's kind takes one.
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max,
                                                         Sign sign = Sign::Refused) {
    // At most one sign is removed: "+5" reads as 5, while "++5" fails in the loop on its second
    // plus.
    if (sign == Sign::Allowed && text.starts_with('+')) {
        text.remove_prefix(1);
    }
    // Tested after the sign is gone, so a lone "+" is refused here as well as empty text.
    if (text.empty()) {
        return std::unexpected("not a number");
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::unexpected("not a decimal number");
        }
        auto digit = std::uint64_t(c - '0');
        // Tests before multiplying, so `value * 10 + digit` can neither pass `max` nor wrap. With
        // max 4294967295 and value 429496729, digit 5 gives a limit of 429496729 and is accepted;
        // digit 6 gives 429496728 and is refused. `max` must be at least 9, or `max - digit` could
        // wrap.
        if (value > (max - digit) / 10) {
            return std::unexpected("number too large; at most " + std::to_string(max));
        }
        value = value * 10 + digit;
    }
    return value;
}

// Drops the number and keeps the error, since checking only needs to know whether the text parses;
// `Filler::number` parses it again later.
std::expected<void, std::string> as_check(const std::expected<std::uint64_t, std::string>& value) {
    if (!value) {
        return std::unexpected(value.error());
    }
    return {};
}

// Checks one value against its kind; the error is the reason it is refused.
std::expected<void, std::string> check_value(ValueKind kind, std::string_view text) {
    switch (kind) {
        // These kinds take anything, the empty text included.
        case ValueKind::Text:
        case ValueKind::Path:
            return {};
        case ValueKind::SocketAddress:
            if (auto address = SocketAddress::parse_or_reason(text); !address) {
                return std::unexpected(address.error());
            }
            return {};
        case ValueKind::U32:
            return as_check(parse_unsigned(text, std::numeric_limits<std::uint32_t>::max()));
        case ValueKind::U64:
            return as_check(parse_unsigned(text, std::numeric_limits<std::uint64_t>::max()));
        case ValueKind::Count:
            return as_check(
                parse_unsigned(text, std::numeric_limits<std::uint64_t>::max(), Sign::Allowed));
        case ValueKind::ProcessId: {
            auto value = parse_unsigned(text, std::numeric_limits<std::uint32_t>::max());
            if (!value) {
                return std::unexpected(value.error());
            }
            if (*value == 0) {
                // 0 would name this server's own process group, which never goes away.
                return std::unexpected("0 is not a process id");
            }
            return {};
        }
    }
    return {};
}

// Empty parts are kept: "a,,b" gives "a", "" and "b", and empty text gives one empty part, so the
// result is never empty. Without a comma `substr(0, npos)` takes all that remains, which is the
// last part.
std::vector<std::string> split_commas(std::string_view text) {
    std::vector<std::string> parts;
    for (;;) {
        auto comma = text.find(',');
        parts.emplace_back(text.substr(0, comma));
        if (comma == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(comma + 1);
    }
}

// Matches the whole name exactly, with no abbreviations. The pointer refers into the option table
// itself, and null means the name is unknown.
const OptionSpec* find_spec(std::string_view name) {
    for (const auto& spec : option_specs()) {
        if (spec.name == name) {
            return &spec;
        }
    }
    return nullptr;
}

// `present` is set by the command line alone. A value from the environment or a default fills
// `values` and leaves `present` false.
struct Given {
    std::vector<std::string> values;
    bool present = false;
};

class Filler {
  public:
    explicit Filler(std::map<std::string_view, Given>& values) : values_(values) {}

    // Looking up a name not yet in the map inserts an empty `Given`, so an absent option reads as
    // no values and an unset flag.
    const std::vector<std::string>& values(std::string_view name) { return values_[name].values; }
    bool flag(std::string_view name) { return values_[name].present; }
    // Nothing is returned only when no value was stored; a stored empty text comes back as an
    // empty string. The first value is taken, so this suits options that cannot repeat.
    std::optional<std::string> one(std::string_view name) {
        const auto& given = values(name);
        if (given.empty()) {
            return std::nullopt;
        }
        return given.front();
    }
    std::optional<std::filesystem::path> path(std::string_view name) {
        return one(name).transform([](std::string text) { return std::filesystem::path(text); });
    }
    // The values were checked while parsing; only a count may carry a "+".
    std::optional<std::uint64_t> number(std::string_view name, std::uint64_t max) {
        // `value()` throws if the text does not parse, so `max` must not be lower than the limit
        // `check_value` applied for the option's kind. Accepting "+" here is harmless for the
        // stricter kinds, which have already refused it.
        return one(name).transform([&](const std::string& text) {
            return parse_unsigned(text, max, Sign::Allowed).value();
        });
    }
    std::optional<SocketAddress> address(std::string_view name) {
        return one(name).transform(
            [](const std::string& text) { return SocketAddress::parse(text).value(); });
    }

  private:
    std::map<std::string_view, Given>& values_;
};

// Fields filled with a bare `.value()`, such as `bind` and `data-dir`, need an option that always
// ends up with a value, which means a default in the table; otherwise the call throws. Options
// that may stay unset are passed on as optionals.
Args fill_args(std::map<std::string_view, Given>& given) {
    constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
    constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
    Filler f(given);
    Args args;
    args.bind = f.address("bind").value();
    args.sidecar = f.flag("sidecar");
    // The number was parsed against the 32-bit maximum, so the narrowing cast loses nothing.
    args.parent_pid =
        f.number("parent-pid", u32_max).transform([](auto v) { return std::uint32_t(v); });
    args.native_dir = f.path("native-dir");
    args.model_dir = f.path("model-dir");
    args.llama_dir = f.path("llama-dir");
    args.llama_gpu_layers = std::uint32_t(f.number("llama-gpu-layers", u32_max).value());
    args.lanes = f.number("lanes", u64_max);
    args.disable_card = f.values("disable-card");
    args.card_order = f.values("card-order");
    args.formatting_on = f.one("formatting-on");
    args.max_audio_seconds = f.number("max-audio-seconds", u64_max).value();
    args.cpu = f.flag("cpu");
    args.data_dir = f.path("data-dir").value();
    args.advertise = f.values("advertise");
    args.tls_cert = f.path("tls-cert");
    args.tls_key = f.path("tls-key");
    args.insecure_no_tls = f.flag("insecure-no-tls");
    args.no_model_download = f.flag("no-model-download");
    args.admin = f.one("admin");
    args.healthcheck = f.address("healthcheck");
    args.peer_identity = f.flag("peer-identity");
    args.show_deployment = f.flag("show-deployment");
    args.set_admin_password = f.flag("set-admin-password");
    args.model_bundle = f.path("model-bundle");
    args.client_bundle = f.path("client-bundle");
    args.export_bundle = f.path("export-bundle");
    args.models = f.values("models");
    args.update_endpoint = f.one("update-endpoint").value();
    args.no_update_check = f.flag("no-update-check");
    return args;
}

// Status 2 marks a usage error; being nonzero, it sends the text to standard error.
Exit refuse(std::string_view message) {
    return Exit{usage_error(message), 2};
}

// `source` names the environment variable a value came from and stays empty for the command line,
// so the user can tell which of the two to correct.
std::string invalid_value(const OptionSpec& spec, std::string_view value, std::string_view reason,
                          std::string_view source = {}) {
    std::string text =
        "invalid value '" + std::string(value) + "' for '" + display_name(spec) + "'";
    if (!source.empty()) {
        text += " (from " + std::string(source) + ")";
    }
    return text + ": " + std::string(reason);
}

}  // namespace

EnvLookup process_environment() {
    return [](std::string_view name) -> std::optional<std::string> {
        // `getenv` needs a terminated string, which a `string_view` does not promise, hence the
        // temporary copy. A null result means unset, kept apart from a variable set to empty text.
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) {
            return std::nullopt;
        }
        return std::string(value);
    };
}

std::string version_text() {
    return std::string(domain::kServerName) + " " + std::string(domain::kServerVersion) + "\n";
}

std::string usage_error(std::string_view message) {
    return "error: " + std::string(message) + "\n\nUsage: " + std::string(domain::kServerName) +
           " [OPTIONS]\n\nFor more information, try '--help'.\n";
}

// The map's keys are views and the loop works on views into `arguments`, but stored values are
// copied into strings.
std::variant<Args, Exit> parse_command_line(std::span<const std::string> arguments,
                                            const EnvLookup& env) {
    std::map<std::string_view, Given> given;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view argument = arguments[i];
        if (!domain::is_valid_utf8(argument)) {
            return refuse("invalid UTF-8 was detected in one or more arguments");
        }
        // Arguments are handled from left to right, so help or the version wins only over what
        // follows it: an unknown option before `--help` is still reported as an error.
        if (argument == "-h" || argument == "--help") {
            return Exit{help_text(argument == "--help"), 0};
        }
        if (argument == "-V" || argument == "--version") {
            return Exit{version_text(), 0};
        }
        // Positional arguments do not exist here, so a bare word, "-", "--" and any other
        // single-dash form are all refused.
        if (!argument.starts_with("--") || argument == "--") {
            return refuse("unexpected argument '" + std::string(argument) + "' found");
        }
        std::string_view name = argument.substr(2);
        std::optional<std::string_view> inline_value;
        // Only the first "=" splits: "--admin=a=b" gives the value "a=b". "--admin=" gives an
        // empty inline value, which differs from having none and keeps the next argument from
        // being consumed.
        if (auto equals = name.find('='); equals != std::string_view::npos) {
            inline_value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        const OptionSpec* spec = find_spec(name);
        if (spec == nullptr) {
            return refuse("unexpected argument '--" + std::string(name) + "' found");
        }
        Given& slot = given[spec->name];
        // Both of these kinds may appear again, and later values are appended to the earlier ones.
        bool repeats = spec->kind == OptionKind::List || spec->kind == OptionKind::Repeatable;
        if (slot.present && !repeats) {
            return refuse("the argument '" + display_name(*spec) +
                          "' cannot be used multiple times");
        }
        slot.present = true;
        if (spec->kind == OptionKind::Flag) {
            // Even an empty inline value, as in "--cpu=", is refused for a flag.
            if (inline_value) {
                return refuse("unexpected value '" + std::string(*inline_value) + "' for '--" +
                              std::string(spec->name) + "' found; no more were expected");
            }
            continue;
        }
        // The following argument serves as the value unless it starts with "-" and is longer than
        // that one character. So "-" alone is accepted, while a value such as "-x" has to be
        // written inline after "=".
        std::string_view value;
        if (inline_value) {
            value = *inline_value;
        } else if (i + 1 < arguments.size() &&
                   !(arguments[i + 1].starts_with('-') && arguments[i + 1].size() > 1)) {
            // Advancing `i` consumes the value, so the loop does not read it again as an option.
            // It has not had its own UTF-8 check yet, unlike an inline value.
            value = arguments[++i];
            if (!domain::is_valid_utf8(value)) {
                return refuse("invalid UTF-8 was detected in one or more arguments");
            }
        } else {
            return refuse("a value is required for '" + display_name(*spec) +
                          "' but none was supplied");
        }
        // Splitting comes before checking, so each part is judged and reported by itself. Commas
        // in a `Repeatable` value stay part of the text.
        auto values = spec->kind == OptionKind::List ? split_commas(value)
                                                     : std::vector<std::string>{std::string(value)};
        for (auto& part : values) {
            if (auto checked = check_value(spec->value, part); !checked) {
                return refuse(invalid_value(*spec, part, checked.error()));
            }
            slot.values.push_back(std::move(part));
        }
    }

    bool cert = given["tls-cert"].present;
    bool key = given["tls-key"].present;
    if (cert != key) {
        // Exactly one of the pair was given, and the message names the other: a certificate alone
        // reports `tls-key`. Both names must exist in the table, as the result is dereferenced
        // untested.
        const OptionSpec* missing = find_spec(cert ? "tls-key" : "tls-cert");
        return refuse("the following required arguments were not provided:\n  " +
                      display_name(*missing));
    }

    // The command line beats the environment, which beats the default. The sources are not merged:
    // a list given as an argument replaces the variable's list. Flags are skipped, so only an
    // argument can switch one on.
    for (const auto& spec : option_specs()) {
        Given& slot = given[spec.name];
        if (slot.present || spec.kind == OptionKind::Flag) {
            continue;
        }
        std::string fallback;
        bool has_fallback = false;
        if (!spec.env.empty()) {
            // Set to the empty text is set: the empty value is taken and checked like any.
            if (auto value = env(spec.env)) {
                fallback = std::move(*value);
                has_fallback = true;
            }
        }
        if (has_fallback) {
            if (!domain::is_valid_utf8(fallback)) {
                return refuse("invalid UTF-8 was detected in " + std::string(spec.env));
            }
            auto values = spec.kind == OptionKind::List ? split_commas(fallback)
                                                        : std::vector<std::string>{fallback};
            for (auto& part : values) {
                if (auto checked = check_value(spec.value, part); !checked) {
                    return refuse(invalid_value(spec, part, checked.error(), spec.env));
                }
                slot.values.push_back(std::move(part));
            }
        } else if (!spec.default_value.empty()) {
            // A default is stored whole, neither split nor checked, so the table must hold text
            // that `fill_args` can convert. An empty default means there is none.
            slot.values.emplace_back(spec.default_value);
        }
    }
    return fill_args(given);
}

}  // namespace velmarin::server
