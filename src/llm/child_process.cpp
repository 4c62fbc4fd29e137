#include "llm/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace velmarin::llm {

namespace {

// The one thread that forks every child. It is never joined and its state never freed: the
// parent-death signal follows the forking thread, so it must outlive every child, which only the
// end of the process does.
class Forker {
  public:
    static Forker& instance() {
        static Forker* forker = new Forker();
        return *forker;
    }

    template <typename F>
    auto run(F job) -> decltype(job()) {
        std::packaged_task<decltype(job())()> task(std::move(job));
        auto result = task.get_future();
        {
            std::lock_guard lock(mutex_);
            jobs_.emplace_back([&task] { task(); });
        }
        wake_.notify_one();
        return result.get();
    }

  private:
    Forker() {
        std::thread([this] { loop(); }).detach();
    }

    void loop() {
        // Signals are left to the threads that wait for them.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
};

// What is kept of a child's standard error: the lines before it failed, which tell why.
constexpr std::size_t kErrorTailBytes = 8 * 1024;
constexpr auto kErrorTailWait = std::chrono::seconds(2);

constexpr unsigned kCloseRangeCloexec = 1U << 2;  // CLOSE_RANGE_CLOEXEC of linux/close_range.h

// The process's state letter in /proc is "Z".
bool is_zombie(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

std::string system_text(const std::string& what, int error) {
    return what + ": " + std::system_category().message(error);
}

struct Forked {
    pid_t pid = -1;
    int output_fd = -1;
    int error = 0;  // errno of the failed step
    std::string step;
};

// The server's environment with `additions` set on top.
std::vector<std::string> child_environment(const std::vector<std::string>& additions) {
    std::vector<std::string> entries;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string_view entry(*variable);
        const auto equals = entry.find('=');
        const auto name = equals == std::string_view::npos ? entry : entry.substr(0, equals + 1);
        const bool replaced = std::ranges::any_of(
            additions, [&](const std::string& added) { return added.starts_with(name); });
        if (!replaced) {
            entries.emplace_back(entry);
        }
    }
    entries.insert(entries.end(), additions.begin(), additions.end());
    return entries;
}

void close_pair(int (&fds)[2]) {
    for (int& fd : fds) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
}

// Runs on the forking thread. Everything the child needs is prepared before the fork: after it,
// the child calls only what is safe in a copy of a threaded process. `error_out` (or -1) becomes
// the child's standard error; it stays the caller's to close.
Forked fork_child(const ChildSpec& spec, int error_out) {
    std::vector<std::string> texts;
    texts.reserve(spec.arguments.size() + 1);
    texts.push_back(spec.executable.string());
    texts.insert(texts.end(), spec.arguments.begin(), spec.arguments.end());
    std::vector<char*> argv;
    for (auto& text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    const std::string path = spec.executable.string();
    const std::string dir = spec.working_dir.string();
    auto environment = child_environment(spec.environment);
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    int report[2] = {-1, -1};  // the child writes errno here when it cannot exec
    int output[2] = {-1, -1};
    if (pipe2(report, O_CLOEXEC) != 0 || (spec.capture_output && pipe2(output, O_CLOEXEC) != 0)) {
        const int error = errno;
        close_pair(report);
        close_pair(output);
        return {.error = error, .step = "pipe"};
    }
    const pid_t parent = getpid();
    sigset_t none;
    sigemptyset(&none);

    const pid_t pid = fork();
    if (pid == 0) {
        int step_error = 0;
        auto fail = [&](int error) {
            step_error = error;
            [[maybe_unused]] auto written = write(report[1], &step_error, sizeof step_error);
            _exit(127);
        };
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
            fail(errno);
        }
        if (getppid() != parent) {
            _exit(127);  // the server ended before the signal was armed
        }
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const int null = open("/dev/null", O_RDWR);
        if (null < 0) {
            fail(errno);
        }
        if (dup2(null, 0) < 0 || dup2(output[1] >= 0 ? output[1] : null, 1) < 0 ||
            dup2(error_out >= 0 ? error_out : null, 2) < 0) {
            fail(errno);
        }
        if (chdir(dir.c_str()) != 0) {
            fail(errno);
        }
        // None of the server's sockets or files may live on in the child: all of them close on
        // exec (the report pipe already does).
        if (syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) != 0) {
            for (int fd = 3; fd < 65536; ++fd) {
                if (fd != report[1]) {
                    close(fd);
                }
            }
        }
        execve(path.c_str(), argv.data(), envp.data());
        fail(errno);
    }
    const int fork_error = errno;
    for (int* write_end : {&report[1], &output[1]}) {
        if (*write_end >= 0) {
            close(*write_end);
            *write_end = -1;
        }
    }
    if (pid < 0) {
        close_pair(report);
        close_pair(output);
        return {.error = fork_error, .step = "fork"};
    }
    int child_error = 0;
    ssize_t got;
    do {
        got = read(report[0], &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == sizeof child_error) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        close_pair(output);
        return {.error = child_error, .step = "exec"};
    }
    return {.pid = pid, .output_fd = output[0]};
}

void start_thread(std::function<void()> work) {
    std::thread(std::move(work)).detach();
}

ThreadStarter thread_starter = start_thread;

// Reads a child's standard error until the child and everything it left behind have closed it.
void keep_tail(int fd, const std::shared_ptr<OutputTail>& tail) {
    thread_starter([fd, tail] {
        char buffer[4096];
        for (;;) {
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            tail->append(std::string_view(buffer, static_cast<std::size_t>(got)));
        }
        close(fd);
        tail->close();
    });
}

}  // namespace

void set_thread_starter(ThreadStarter starter) {
    thread_starter = starter != nullptr ? starter : start_thread;
}

std::expected<ChildProcess, std::string> ChildProcess::spawn(const ChildSpec& spec) {
    // The reader of the child's standard error is running before the child is: a thread that
    // cannot be made (under a task limit) fails the spawn with no child to leave behind.
    std::shared_ptr<OutputTail> tail;
    int error_out = -1;
    if (spec.keep_error_tail) {
        int errors[2] = {-1, -1};
        if (pipe2(errors, O_CLOEXEC) != 0) {
            return std::unexpected(system_text("pipe", errno));
        }
        try {
            tail = std::make_shared<OutputTail>(kErrorTailBytes);
            keep_tail(errors[0], tail);
        } catch (const std::system_error& error) {
            close_pair(errors);
            return std::unexpected("thread: " + error.code().message());
        } catch (...) {
            close_pair(errors);
            throw;
        }
        error_out = errors[1];
    }
    // The child has its own copy of the write end; the reader sees the end once the child's
    // copies close too, whatever happens here.
    struct CloseWhenDone {
        int fd;
        ~CloseWhenDone() {
            if (fd >= 0) {
                close(fd);
            }
        }
    } closing{error_out};
    const auto forked =
        Forker::instance().run([&spec, error_out] { return fork_child(spec, error_out); });
    if (forked.pid < 0) {
        return std::unexpected(system_text(forked.step, forked.error));
    }
    return ChildProcess(forked.pid, forked.output_fd, std::move(tail));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      output_fd_(std::exchange(other.output_fd_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      error_tail_(std::move(other.error_tail_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        if (output_fd_ >= 0) {
            close(output_fd_);
        }
        pid_ = std::exchange(other.pid_, -1);
        output_fd_ = std::exchange(other.output_fd_, -1);
        reaped_ = std::exchange(other.reaped_, true);
        error_tail_ = std::move(other.error_tail_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (output_fd_ >= 0) {
        close(output_fd_);
    }
}

bool ChildProcess::has_exited() {
    if (reaped_ || pid_ < 0) {
        return true;
    }
    pid_t got;
    do {
        got = waitpid(pid_, nullptr, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0 && is_zombie(pid_)) {
        // The main thread of a killed child is a zombie before its other threads are gone, and
        // cannot be waited for until they are: it is dead all the same, and the wait is short.
        do {
            got = waitpid(pid_, nullptr, 0);
        } while (got < 0 && errno == EINTR);
    }
    if (got == pid_ || (got < 0 && errno == ECHILD)) {
        reaped_ = true;
    }
    return reaped_;
}

void ChildProcess::stop() {
    if (reaped_ || pid_ < 0) {
        return;
    }
    kill(pid_, SIGKILL);
    pid_t got;
    do {
        got = waitpid(pid_, nullptr, 0);
    } while (got < 0 && errno == EINTR);
    reaped_ = true;
}

std::string ChildProcess::error_tail() {
    if (!error_tail_) {
        return {};
    }
    // The pipe closes with the child's exit: the reader has the last bytes a moment later.
    return has_exited() ? error_tail_->text_after_close(kErrorTailWait) : error_tail_->text();
}

bool ChildProcess::wait_until(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono_literals;
    while (!has_exited()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::optional<std::string> ChildProcess::read_output(std::chrono::steady_clock::time_point deadline,
                                                     std::size_t limit) {
    std::string output;
    if (output_fd_ < 0) {
        return output;
    }
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd poll_fd{.fd = output_fd_, .events = POLLIN, .revents = 0};
        const int ready = poll(&poll_fd, 1, static_cast<int>(std::min<long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) {
            return output;
        }
        if (ready <= 0) {
            continue;
        }
        const ssize_t got = read(output_fd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return output;
        }
        output.append(buffer, std::min(static_cast<std::size_t>(got), limit - output.size()));
        if (output.size() >= limit) {
            return output;
        }
    }
}

}  // namespace velmarin::llm
