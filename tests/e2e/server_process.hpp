#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmarin::e2e {

// The speech runtime scripts/setup built: "native" in the cache the tests are given.
std::filesystem::path native_dir();

// A scratch directory removed with the test.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The built velmarin-server, started as a child process with its standard output on a pipe and
// its standard error in a file.
class ServerProcess {
  public:
    static std::filesystem::path executable();

    // With `open_files`, the process may hold at most that many descriptors (soft and hard).
    // `run_under` goes before the server's command line: programs that set something up and
    // then run the server in their own place (prlimit, setpriv), so the pid is still the server's.
    ServerProcess(std::vector<std::string> arguments, std::map<std::string, std::string> env,
                  const std::filesystem::path& stderr_file,
                  std::optional<unsigned> open_files = std::nullopt,
                  std::vector<std::string> run_under = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The first line on standard output; nothing when the process closes it first or time runs out.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // Whatever else standard output carried, read until it closes.
    std::string read_rest(std::chrono::milliseconds timeout);
    // The exit status once the process has ended; nothing when it still runs after `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    void signal(int number);

  private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int pidfd_ = -1;
    std::string buffered_;
    std::optional<int> status_;
};

// A process that only waits to be killed: a stand-in for a workstation that starts a sidecar.
class Sleeper {
  public:
    Sleeper();
    ~Sleeper();
    pid_t pid() const { return pid_; }
    void kill_now();

  private:
    pid_t pid_ = -1;
};

// Port, pid and the rest of a readiness line; nothing when the line is not one.
struct Readiness {
    int port;
    long pid;
};
std::optional<Readiness> parse_readiness(const std::string& line);

std::string read_file(const std::filesystem::path& path);

}  // namespace velmarin::e2e
