#include "server/password_prompt.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "testing/support/wait.hpp"

namespace velmarin::server {
namespace {

using namespace std::chrono_literals;

// Reads what the terminal shows until `wanted` appears or time runs out.
std::string read_until(int master, std::string_view wanted,
                       std::chrono::milliseconds timeout = 20s) {
    std::string seen;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (seen.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd ready{.fd = master, .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, 100) <= 0) {
            continue;
        }
        char buffer[256];
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    return seen;
}

// A child on its own pseudo-terminal that prompts twice and writes both answers to a pipe.
struct PromptingChild {
    pid_t pid = -1;
    int master = -1;
    int answers = -1;

    PromptingChild() {
        int pipe_fds[2];
        EXPECT_EQ(::pipe(pipe_fds), 0);
        pid = ::forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            ::close(pipe_fds[0]);
            for (const char* prompt : {"first: ", "again: "}) {
                auto line = prompt_password(prompt);
                const std::string out = (line ? "[" + *line + "]" : "error") + "\n";
                (void)!::write(pipe_fds[1], out.data(), out.size());
            }
            ::_exit(0);
        }
        ::close(pipe_fds[1]);
        answers = pipe_fds[0];
    }
    ~PromptingChild() {
        ::close(master);
        ::close(answers);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // The child's exit status; a child still there after a generous wait is killed.
    int wait() {
        int status = 0;
        if (!velmarin::testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                           velmarin::testing::kEventLimit, 20ms)) {
            ADD_FAILURE() << "the child did not end";
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        pid = -1;
        return status;
    }
};

TEST(PromptPassword, AsksOnTheTerminalWithoutEchoingTheAnswer) {
    PromptingChild child;
    ASSERT_GT(child.pid, 0);
    EXPECT_NE(read_until(child.master, "first: ").find("first: "), std::string::npos);
    ASSERT_EQ(::write(child.master, "correct horse\n", 14), 14);
    const auto between = read_until(child.master, "again: ");
    EXPECT_NE(between.find("again: "), std::string::npos);
    EXPECT_EQ(between.find("correct horse"), std::string::npos) << between;
    ASSERT_EQ(::write(child.master, "battery staple\n", 15), 15);
    EXPECT_EQ(read_until(child.answers, "[battery staple]\n"),
              "[correct horse]\n[battery staple]\n");
    EXPECT_TRUE(WIFEXITED(child.wait()));
    // The child is gone, so its terminal holds all it will ever show: read it to the end.
    EXPECT_EQ(read_until(child.master, "battery").find("battery"), std::string::npos);
}

TEST(PromptPassword, AnInterruptPutsTheEchoBack) {
    PromptingChild child;
    ASSERT_GT(child.pid, 0);
    read_until(child.master, "first: ");
    termios during{};
    ASSERT_EQ(::tcgetattr(child.master, &during), 0);
    EXPECT_FALSE(during.c_lflag & ECHO);
    ASSERT_EQ(::write(child.master, "\x03", 1), 1);  // Ctrl-C
    const int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    termios after{};
    ASSERT_EQ(::tcgetattr(child.master, &after), 0);
    EXPECT_TRUE(after.c_lflag & ECHO);
}

TEST(PromptPassword, WithoutATerminalItFailsRatherThanReadStandardInput) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();  // no controlling terminal any more
        const auto line = prompt_password("nobody sees this: ");
        const char verdict = line ? 'y' : 'n';
        (void)!::write(pipe_fds[1], &verdict, 1);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    char verdict = 0;
    EXPECT_EQ(::read(pipe_fds[0], &verdict, 1), 1);
    EXPECT_EQ(verdict, 'n');
    ::close(pipe_fds[0]);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace velmarin::server
