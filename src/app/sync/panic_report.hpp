#pragma once

#include <exception>
#include <string_view>
#include <utility>

namespace velmarin::app {

// Counts a panic (an exception that escaped a task or a call) and logs the error "a task
// panicked" with the fields `at` (what the exception said), `thread` (the task) and `total`.
void report_panic(std::string_view thread, std::exception_ptr exception) noexcept;

// Runs `body`; an exception escaping it is reported as a panic and swallowed, so the caller keeps
// running. Answers whether the body finished normally.
template <typename Body>
bool run_catching_panics(std::string_view thread, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
        return true;
    } catch (...) {
        report_panic(thread, std::current_exception());
        return false;
    }
}

}  // namespace velmarin::app
