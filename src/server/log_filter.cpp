/*
 * Decides which log messages pass, from a comma-separated list of directives that are either a
 * bare level or a target with a level. Parsing is all or nothing: one bad item rejects the whole
 * text, and reading from the environment then falls back to info. A query picks the most specific
 * directive covering the target and compares levels with that one alone.
 */
#include "server/log_filter.hpp"

#include <algorithm>
#include <cctype>

#include "domain/text_forms.hpp"
#include "domain/utf8.hpp"

namespace velmarin::server {

namespace {

using domain::log::Level;

// False for a text that names no level; `level` is left empty for "off".
bool parse_level(std::string_view text, std::optional<Level>& level) {
    const std::string lower = domain::ascii_lower(text);
    // Cleared first so that "off" returns success with no level, which later blocks all messages
    // the directive governs.
    level.reset();
    if (lower == "off") {
        return true;
    }
    static constexpr std::pair<std::string_view, Level> kNames[] = {
        {"error", Level::Error}, {"warn", Level::Warn},   {"info", Level::Info},
        {"debug", Level::Debug}, {"trace", Level::Trace},
    };
    for (auto [name, named] : kNames) {
        if (lower == name) {
            level = named;
            return true;
        }
    }
    return false;
}

// Rejects an empty name too, so "=info" is an error and a default can be set only by a bare level.
bool valid_target(std::string_view target) {
    if (target.empty()) {
        return false;
    }
    return std::all_of(target.begin(), target.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
               c == '.';
    });
}

bool covers(std::string_view directive, std::string_view target) {
    if (directive.empty()) {
        return true;
    }
    if (!target.starts_with(directive)) {
        return false;
    }
    // The match must end at a "::" boundary: "app" covers "app" and "app::db" but not "apple".
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
    LogFilter filter;
    if (text.empty()) {
        return std::nullopt;
    }
    for (;;) {
        auto comma = text.find(',');
        // Without a comma the position is npos, and substr then takes the rest of the text.
        std::string_view item = text.substr(0, comma);
        while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) {
            item.remove_prefix(1);
        }
        while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) {
            item.remove_suffix(1);
        }
        // Blank items are skipped, so a trailing or doubled comma does no harm.
        if (!item.empty()) {
            auto equals = item.find('=');
            Directive directive;
            if (equals == std::string_view::npos) {
                if (!parse_level(item, directive.level)) {
                    return std::nullopt;
                }
            } else {
                directive.target = std::string(item.substr(0, equals));
                // Only the first equals sign splits the item, so a second one lands in the level
                // text and fails there.
                if (!parse_level(item.substr(equals + 1), directive.level) ||
                    !valid_target(directive.target)) {
                    return std::nullopt;
                }
            }
            filter.directives_.push_back(std::move(directive));
        }
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    // Text made only of commas and spaces counts as invalid, not as a filter that lets nothing
    // through.
    if (filter.directives_.empty()) {
        return std::nullopt;
    }
    return filter;
}

LogFilter LogFilter::info() {
    LogFilter filter;
    filter.directives_.push_back({"", Level::Info});
    return filter;
}

LogFilter LogFilter::from_env(const std::optional<std::string>& value) {
    // Unset, malformed and unparsable values all give the info filter, so a bad setting does not
    // stop the caller.
    if (!value || !domain::is_valid_utf8(*value)) {
        return info();
    }
    return parse(*value).value_or(info());
}

bool LogFilter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& directive : directives_) {
        if (covers(directive.target, target) &&
            (best == nullptr || directive.target.size() >= best->target.size())) {
            best = &directive;
        }
    }
    // More verbose levels compare greater. A target that no directive covers, or whose best match
    // is "off", logs nothing.
    return best != nullptr && best->level && level <= *best->level;
}

// Gives the most verbose level that any directive allows, or none when all are "off"; a message
// above it cannot pass for any target.
std::optional<Level> LogFilter::max_level() const {
    std::optional<Level> most;
    for (const auto& directive : directives_) {
        if (directive.level && (!most || *directive.level > *most)) {
            most = directive.level;
        }
    }
    return most;
}

}  // namespace velmarin::server
