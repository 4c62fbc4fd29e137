#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmarin::server {

// A start-up failure: each context is thrown with std::throw_with_nested over its cause, so the
// chain reads from the outermost context down to the first failure.
class StartupError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Throws `context` with the exception being handled as its cause. Call inside a catch block.
[[noreturn]] void rethrow_with_context(std::string context);

// Throws `context` (the operation and its path: "create the data directory /srv/x") over the
// system's or the engine's own text `cause` ("Permission denied"), so the text stays as it was and
// the administrator learns what it was about.
[[noreturn]] void throw_with_context(std::string context, std::string cause);

// "Error: <context>", then the causes under "Caused by:" as the process prints them at exit.
std::string format_error_chain(const std::exception& error);

}  // namespace velmarin::server
