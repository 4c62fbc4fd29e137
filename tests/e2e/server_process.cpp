/*
 * Starts the server binary as a child process and lets a test watch it from outside. The
 * constructor builds the command line and environment, spawns the child with stdout on a pipe and
 * stderr in a file, and keeps the pipe's read end and a pidfd. read_line and read_rest share one
 * buffer, so bytes read beyond a line wait for the next call. wait_exit records the status when it
 * reaps the child, and the destructor kills and reaps only a child with no recorded status.
 */
#include "server_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace velmarin::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Takes a deadline, not a duration, so a loop that polls repeatedly spends one time budget. A
// deadline already past becomes a timeout of 0, which still reports data that is ready; a negative
// timeout would make poll wait forever.
int poll_one(int fd, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, int(std::max<std::int64_t>(0, left.count())));
}

// argv[0] has to be a path, because posix_spawn does not search PATH. The pointer arrays borrow
// the strings' storage, so both vectors must stay unchanged until the call returns.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            posix_spawn_file_actions_t* actions) {
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno.
    if (int error =
            ::posix_spawn(&pid, argv[0].c_str(), actions, nullptr, args.data(), envp.data())) {
        throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(error));
    }
    return pid;
}

}  // namespace

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmarin-e2e-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so afterwards pattern holds the name of the
    // directory it made.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path native_dir() {
    const char* cache = std::getenv("VELMARIN_CACHE");
    return std::filesystem::path(cache != nullptr ? cache : "") / "native";
}

std::filesystem::path ServerProcess::executable() {
    const char* build = std::getenv("VELMARIN_BUILD");
    if (build == nullptr) {
        throw std::runtime_error("VELMARIN_BUILD is not set");
    }
    return std::filesystem::path(build) / "src/server/velmarin-server";
}

ServerProcess::ServerProcess(std::vector<std::string> arguments,
                             std::map<std::string, std::string> env,
                             const std::filesystem::path& stderr_file,
                             std::optional<unsigned> open_files,
                             std::vector<std::string> run_under) {
    std::vector<std::string> argv{executable().string()};
    if (open_files) {
        // The shell sets both the soft and the hard limit, then becomes the server.
        argv = {"/bin/sh", "-c", "ulimit -n " + std::to_string(*open_files) + " && exec \"$@\"",
                "sh", executable().string()};
    }
    argv.insert(argv.begin(), run_under.begin(), run_under.end());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        // Only what the test hands over: nothing of the caller's own server settings.
        if (!entry.starts_with("VELMARIN_") && !entry.starts_with("NO_COLOR=")) {
            environment.push_back(entry);
        }
    }
    // A practice server asks the object store for installers as soon as it starts; unless a test
    // plays that store, it asks a loopback port where nothing listens, never the network.
    env.try_emplace("VELMARIN_TEST_INSTALLERS_BASE", "http://127.0.0.1:9/clients");
    // Nor does the daily release check ask the real endpoint, however long a test runs: its first
    // check is a year away unless a test brings it forward to play the endpoint itself.
    env.try_emplace("VELMARIN_TEST_UPDATE_CHECK_DELAY_S", "31536000");
    for (const auto& [name, value] : env) {
        environment.push_back(name + "=" + value);
    }

    int out[2];
    // Close-on-exec keeps both original pipe ends out of the child; the dup2 below gives it a
    // stdout without that flag.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_ = spawn(argv, environment, &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's write end is closed by now, so the pipe can reach end of file once the child
    // side has closed its own. read_rest depends on that.
    out_fd_ = out[0];
    // A pidfd polls as readable when the process ends, which gives wait_exit the timeout that
    // waitpid lacks.
    pidfd_ = int(::syscall(SYS_pidfd_open, pid_, 0));
}

ServerProcess::~ServerProcess() {
    if (!status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_fd_);
    if (pidfd_ >= 0) {
        ::close(pidfd_);
    }
}

std::optional<std::string> ServerProcess::read_line(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // The buffer is searched before the pipe, since one read can bring several lines: "a\nb"
        // returns "a\n" and leaves "b" behind.
        if (auto end = buffered_.find('\n'); end != std::string::npos) {
            std::string line = buffered_.substr(0, end + 1);
            buffered_.erase(0, end + 1);
            return line;
        }
        if (poll_one(out_fd_, deadline) <= 0) {
            return std::nullopt;
        }
        char chunk[4096];
        auto n = ::read(out_fd_, chunk, sizeof chunk);
        if (n <= 0) {
            return std::nullopt;
        }
        buffered_.append(chunk, std::size_t(n));
    }
}

std::string ServerProcess::read_rest(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (poll_one(out_fd_, deadline) > 0) {
        char chunk[4096];
        auto n = ::read(out_fd_, chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        buffered_.append(chunk, std::size_t(n));
    }
    // Emptying the buffer keeps a second call from returning the same bytes again.
    return std::exchange(buffered_, {});
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so later calls answer from the recorded status.
    if (status_) {
        return status_;
    }
    if (pidfd_ >= 0 && poll_one(pidfd_, Clock::now() + timeout) <= 0) {
        return std::nullopt;
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) {
        return std::nullopt;
    }
    // Follows the shell's convention: an exit with 1 gives 1, a death by SIGKILL (9) gives 137, so
    // a crash cannot pass for a clean 0.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

void ServerProcess::signal(int number) {
    ::kill(pid_, number);
}

Sleeper::Sleeper() {
    pid_ = spawn({"/bin/sleep", "600"}, {}, nullptr);
}

Sleeper::~Sleeper() {
    kill_now();
}

// Reaps as well as kills, since an unreaped child would keep its pid as a zombie. Setting pid_ to
// -1 makes the destructor's later call do nothing.
void Sleeper::kill_now() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

std::optional<Readiness> parse_readiness(const std::string& line) {
    static const std::regex shape(
        R"(\{"ready":true,"port":([0-9]+),"pid":([0-9]+),"version":"1\.7\.1","protocol":\{"major":1,"minor":2\}\}\n)");
    std::smatch match;
    // The whole line must match, its newline included, so a line that was cut short is refused.
    if (!std::regex_match(line, match, shape)) {
        return std::nullopt;
    }
    return Readiness{std::stoi(match[1]), std::stol(match[2])};
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace velmarin::e2e
