/*
 * Builds nested start-up errors and turns them into the text printed at exit. The throwing helpers
 * wrap one exception around another; format_error_chain unwraps them again through collect,
 * outermost first.
 */
#include "server/error_chain.hpp"

#include <fmt/format.h>

#include <vector>

namespace velmarin::server {

namespace {

void collect(const std::exception& error, std::vector<std::string>& chain) {
    chain.emplace_back(error.what());
    try {
        // Does nothing when the error has no cause, which ends the recursion.
        std::rethrow_if_nested(error);
    } catch (const std::exception& cause) {
        collect(cause, chain);
    } catch (...) {
        chain.emplace_back("an unknown error");
    }
}

std::string indent_lines(std::string_view text, std::string_view indent) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        auto end = text.find('\n', start);
        // The first line is left alone because the caller has already written its prefix: "a\nb"
        // becomes "a", then an indented "b".
        if (start > 0) {
            out += "\n";
            out += indent;
        }
        out += text.substr(start, end - start);
        if (end == std::string_view::npos) {
            return out;
        }
        start = end + 1;
    }
}

}  // namespace

void rethrow_with_context(std::string context) {
    // Outside a catch block there would be no cause to capture, and unwrapping the result in
    // collect would end the process.
    std::throw_with_nested(StartupError(std::move(context)));
}

void throw_with_context(std::string context, std::string cause) {
    try {
        throw StartupError(std::move(cause));
    } catch (const StartupError&) {
        rethrow_with_context(std::move(context));
    }
}

std::string format_error_chain(const std::exception& error) {
    std::vector<std::string> chain;
    collect(error, chain);
    std::string out = "Error: " + chain.front() + "\n";
    if (chain.size() == 1) {
        return out;
    }
    out += "\nCaused by:\n";
    if (chain.size() == 2) {
        return out + "    " + indent_lines(chain[1], "    ") + "\n";
    }
    for (std::size_t i = 1; i < chain.size(); ++i) {
        // The number takes 5 columns and ": " takes 2, which matches the 7 spaces given to
        // continuation lines.
        out += fmt::format("{:>5}: {}\n", i - 1, indent_lines(chain[i], "       "));
    }
    return out;
}

}  // namespace velmarin::server
