/*
 * Builds the help text from the option table, so an option added there shows up here without
 * further work. Each option is first turned into display strings, with the two built-in flags
 * added last, and one of two layouts then renders the same list: a line per option, or blocks of
 * indented paragraphs.
 */
#include <algorithm>

#include "domain/version.hpp"
#include "server/options.hpp"

namespace velmarin::server {

namespace {

struct HelpEntry {
    std::string flags;
    std::string help;
    std::vector<std::string_view> long_help;
    std::string notes;
};

std::vector<HelpEntry> entries() {
    std::vector<HelpEntry> list;
    for (const auto& spec : option_specs()) {
        HelpEntry entry;
        // Six spaces take the place of a short flag such as "  -h, ", so all the long names start
        // in the same column.
        entry.flags = "      --" + std::string(spec.name);
        // Only options that take a value show a placeholder after the name.
        if (spec.kind != OptionKind::Flag) {
            entry.flags += " <" + std::string(spec.value_name) + ">";
        }
        entry.help = std::string(spec.help);
        entry.long_help = spec.long_help;
        if (!spec.env.empty()) {
            entry.notes += "[env: " + std::string(spec.env) + "]";
        }
        if (!spec.default_value.empty()) {
            // The separating space is added only when an environment note precedes the default.
            entry.notes += std::string(entry.notes.empty() ? "" : " ") +
                           "[default: " + std::string(spec.default_value) + "]";
        }
        list.push_back(std::move(entry));
    }
    list.push_back({"  -h, --help", "Print help (see a summary with '-h')", {}, ""});
    list.push_back({"  -V, --version", "Print version", {}, ""});
    return list;
}

std::string short_help(const std::vector<HelpEntry>& list) {
    // The widest flags text sets the column where the help starts, so it has to be known before
    // the first line is written.
    std::size_t width = 0;
    for (const auto& entry : list) {
        width = std::max(width, entry.flags.size());
    }
    std::string text;
    for (const auto& entry : list) {
        std::string line = entry.flags;
        std::string tail = entry.help;
        if (!entry.notes.empty()) {
            tail += (tail.empty() ? "" : " ") + entry.notes;
        }
        if (!tail.empty()) {
            // Two spaces follow the widest flags. If "  -V, --version" at 15 characters were the
            // widest, "  -h, --help" at 12 would get 15 - 12 + 2 = 5 spaces.
            line += std::string(width - entry.flags.size() + 2, ' ') + tail;
        }
        text += line + "\n";
    }
    return text;
}

std::string long_help(const std::vector<HelpEntry>& list) {
    const std::string indent(10, ' ');
    std::string text;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& entry = list[i];
        text += entry.flags + "\n";
        std::vector<std::string> paragraphs;
        if (!entry.help.empty()) {
            // The summary gets a full stop only when longer paragraphs follow it, so table texts
            // are written without one.
            paragraphs.push_back(entry.long_help.empty() ? entry.help : entry.help + ".");
        }
        for (auto paragraph : entry.long_help) {
            paragraphs.emplace_back(paragraph);
        }
        if (!entry.notes.empty()) {
            paragraphs.push_back(entry.notes);
        }
        for (std::size_t p = 0; p < paragraphs.size(); ++p) {
            // A blank line goes between paragraphs but not before the first, which sits directly
            // under its flags.
            text += (p == 0 ? "" : "\n") + indent + paragraphs[p] + "\n";
        }
        // The last entry adds no blank line, so the text ends in a single newline.
        if (i + 1 < list.size()) {
            text += "\n";
        }
    }
    return text;
}

}  // namespace

std::string help_text(bool long_form) {
    auto list = entries();
    return std::string(kAbout) + "\n\nUsage: " + std::string(domain::kServerName) +
           " [OPTIONS]\n\nOptions:\n" + (long_form ? long_help(list) : short_help(list));
}

}  // namespace velmarin::server
