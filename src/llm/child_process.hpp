#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/output_tail.hpp"

namespace velmarin::llm {

struct ChildSpec {
    std::filesystem::path executable;
    std::vector<std::string> arguments;  // after the program's own name
    std::filesystem::path working_dir;
    bool capture_output = false;  // standard output on a pipe instead of the null device
    // Standard error on a pipe whose last bytes a thread of the server keeps, for the child's
    // own reason when it fails.
    bool keep_error_tail = false;
    // "NAME=value" entries set on top of the server's environment (replacing a variable of the
    // same name): what must not show on the command line, which every local user can read.
    std::vector<std::string> environment;
};

// One child process of the server, started with the server's own environment (and the
// `ChildSpec`'s additions), its standard streams on the null device (or on pipes) and none of the
// server's other descriptors. It is killed when the server ends, however the server ends: the
// kernel sends the parent-death signal when the thread that forked exits, so every child is forked
// by one thread that lives as long as the process. Destroying the handle neither kills nor reaps
// the child.
class ChildProcess {
  public:
    // The text of the failure is the system's, for the log.
    static std::expected<ChildProcess, std::string> spawn(const ChildSpec& spec);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // True once the child has ended; it is then reaped.
    bool has_exited();
    // Kills the child and reaps it; does nothing when it was reaped already.
    void stop();
    // Standard output until it closes, at most `limit` bytes, or until `deadline`; nothing when
    // the deadline came first.
    std::optional<std::string> read_output(std::chrono::steady_clock::time_point deadline,
                                           std::size_t limit);
    // Waits for the child to end until `deadline`; true when it ended (and is reaped).
    bool wait_until(std::chrono::steady_clock::time_point deadline);
    // The last bytes the child wrote to its standard error (with `keep_error_tail`): all of them
    // once it has ended, what it wrote so far while it runs.
    std::string error_tail();

  private:
    ChildProcess(pid_t pid, int output_fd, std::shared_ptr<OutputTail> error_tail)
        : pid_(pid), output_fd_(output_fd), error_tail_(std::move(error_tail)) {}

    pid_t pid_ = -1;
    int output_fd_ = -1;
    bool reaped_ = false;
    std::shared_ptr<OutputTail> error_tail_;
};

// How the thread that reads a child's standard error is started: `std::thread`, detached, unless
// a test puts a starter that fails as `std::thread` does under a task limit (nullptr puts the
// usual one back). Not for use while children are being spawned.
using ThreadStarter = void (*)(std::function<void()> work);
void set_thread_starter(ThreadStarter starter);

}  // namespace velmarin::llm
