#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infra/admin/server.hpp"
#include "testing/support/read_until_closed.hpp"
#include "testing/support/wait.hpp"
#include "tests/app/fakes/log_sink_fake.hpp"

// The admin listener in a child process whose task limit the test lowers and raises while it
// runs: a connection whose thread cannot start must not end the listener.
namespace velmarin::infra::admin {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

constexpr std::string_view kUnserved =
    "no thread could be started for an admin connection. This is the only line written for a "
    "minute, however many there are.";

// A readiness probe that holds its caller until the test lets it go.
class HeldProbe final : public app::ReadinessProbe {
  public:
    app::Readiness readiness() const override {
        std::unique_lock lock(mutex_);
        ++held_;
        released_.wait(lock, [this] { return open_; });
        return {.ready = true, .text = "ready, 1 model(s) installed"};
    }
    // How many callers it has held so far.
    int held() const {
        std::lock_guard lock(mutex_);
        return held_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        open_ = true;
        released_.notify_all();
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable released_;
    bool open_ = false;
    mutable int held_ = 0;
};

std::string exchange(const PeerAddress& address, std::string_view request,
                     std::chrono::seconds limit) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
        ::close(fd);
        return "<no connection>";
    }
    [[maybe_unused]] auto sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const auto answer = velmarin::testing::read_until_closed(fd, limit);
    ::close(fd);
    return answer;
}

// One byte each way between the test and the child.
char ask(int to, int from, char command) {
    [[maybe_unused]] auto sent = ::write(to, &command, 1);
    char answer = 0;
    if (::read(from, &answer, 1) != 1) {
        return 0;
    }
    return answer;
}

// The child: serves, and obeys one-byte commands: 'L' lowers the task limit below what the
// process already has, 'U' lifts it, 'R' releases the held probes, 'H' answers how many callers
// the probe has held, 'W' answers how many warnings about unserved connections were logged.
[[noreturn]] void child(AdminListener listener, int commands, int answers) {
    if (::geteuid() == 0) {
        // The task limit binds only an unprivileged user.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0) {
            std::_Exit(2);
        }
    }
    auto sink = app::testing::FakeLogSink::install();
    auto probe = std::make_shared<HeldProbe>();
    auto surface = std::make_shared<AdminSurface>();
    surface->readiness = probe;
    std::stop_source stop;
    std::thread served(
        [&] { serve_admin_surface(std::move(listener), surface, stop.get_token()); });
    rlimit original{};
    ::getrlimit(RLIMIT_NPROC, &original);
    for (;;) {
        char command = 0;
        if (::read(commands, &command, 1) != 1) {
            std::_Exit(0);
        }
        char answer = 'k';
        if (command == 'L') {
            rlimit lowered{.rlim_cur = 1, .rlim_max = original.rlim_max};
            answer = ::setrlimit(RLIMIT_NPROC, &lowered) == 0 ? 'k' : 'x';
        } else if (command == 'U') {
            answer = ::setrlimit(RLIMIT_NPROC, &original) == 0 ? 'k' : 'x';
        } else if (command == 'R') {
            probe->release();
        } else if (command == 'H') {
            answer = char('0' + probe->held());
        } else if (command == 'W') {
            answer = char('0' + sink->with_message(kUnserved).size());
        }
        [[maybe_unused]] auto sent = ::write(answers, &answer, 1);
    }
}

TEST(AdminThreadLimit, ARequestWithoutANewThreadWaitsForOneThatRunsAndTheListenerGoesOn) {
    PeerAddress address;
    auto& in = reinterpret_cast<sockaddr_in&>(address.storage);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.length = sizeof in;
    auto listener = AdminListener::bind(address);
    ASSERT_TRUE(listener) << listener.error();
    const auto bound = listener->local();

    int to_child[2];
    int from_child[2];
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        child(std::move(*listener), to_child[0], from_child[1]);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    { auto parents_copy = std::move(*listener); }
    const int commands = to_child[1];
    const int answers = from_child[0];

    // Two requests hold the threads the listener has so far.
    std::thread held_one([&] { exchange(bound, "GET /readyz HTTP/1.1\r\n\r\n", 60s); });
    std::thread held_two([&] { exchange(bound, "GET /readyz HTTP/1.1\r\n\r\n", 60s); });
    ASSERT_TRUE(velmarin::testing::wait_until([&] { return ask(commands, answers, 'H') == '2'; }))
        << "the two requests never reached the probe";
    ASSERT_EQ(ask(commands, answers, 'L'), 'k');

    // No new thread can start now: the probes wait for a thread that already runs, and neither
    // takes the listener down.
    std::string during[2];
    std::thread first([&] { during[0] = exchange(bound, "GET /healthz HTTP/1.1\r\n\r\n", 60s); });
    std::thread second([&] { during[1] = exchange(bound, "GET /healthz HTTP/1.1\r\n\r\n", 60s); });
    EXPECT_TRUE(velmarin::testing::wait_until([&] { return ask(commands, answers, 'W') == '1'; }))
        << "a request found no thread to start, and said so";
    ASSERT_EQ(ask(commands, answers, 'R'), 'k');
    first.join();
    second.join();
    held_one.join();
    held_two.join();
    for (const auto& answer : during) {
        EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
    }
    // Both have been handed over by now (they were answered), all with the limit still low: the
    // warning is still the one.
    EXPECT_EQ(ask(commands, answers, 'W'), '1') << "one warning for both, at most one a minute";

    ASSERT_EQ(ask(commands, answers, 'U'), 'k');
    EXPECT_THAT(exchange(bound, "GET /healthz HTTP/1.1\r\n\r\n", 30s),
                StartsWith("HTTP/1.1 200 OK\r\n"));

    ::close(commands);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(answers);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace velmarin::infra::admin
