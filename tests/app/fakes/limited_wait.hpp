#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <source_location>
#include <stdexcept>
#include <string>

#include "testing/support/wait.hpp"

namespace velmarin::app::testing {

// How long a fake waits for what a test or another thread is to do.
inline constexpr std::chrono::milliseconds kFakeWaitLimit = ::velmarin::testing::kEventLimit;

// A test's wait in a fake reached its limit: the test fails where it waited, aloud, and its body
// ends there (by an exception, which the test framework reports) instead of hanging.
[[noreturn]] inline void waited_in_vain(const std::string& what, std::source_location where) {
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
        << what << " did not happen within "
        << std::chrono::duration_cast<std::chrono::seconds>(kFakeWaitLimit).count() << " s";
    throw std::runtime_error("a test's wait reached its limit: " + what);
}

}  // namespace velmarin::app::testing
