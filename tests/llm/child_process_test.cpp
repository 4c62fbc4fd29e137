#include "llm/child_process.hpp"

#include <gtest/gtest.h>

#include "testing/support/wait.hpp"

namespace velmarin::llm {
namespace {

// A child that writes far more to its standard error than a pipe holds neither blocks nor makes
// the server keep it all: its last bytes are kept, the last line whole.
TEST(ChildProcess, KeepsTheEndOfALongStandardError) {
    auto child = ChildProcess::spawn(
        {.executable = "/bin/sh",
         .arguments = {"-c",
                       "yes 'a line of the log' | head -n 60000 >&2; echo 'why it ended' >&2"},
         .working_dir = "/",
         .keep_error_tail = true});
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(child->wait_until(std::chrono::steady_clock::now() + testing::kEventLimit));
    const auto tail = child->error_tail();
    EXPECT_LE(tail.size(), 8u * 1024);
    EXPECT_GE(tail.size(), 4u * 1024);
    EXPECT_TRUE(tail.ends_with("a line of the log\nwhy it ended\n"))
        << tail.substr(tail.size() - 60);
    EXPECT_EQ(last_lines(tail, 2), "a line of the log\nwhy it ended");
}

}  // namespace
}  // namespace velmarin::llm
