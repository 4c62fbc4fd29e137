/*
 * Checks holds_loopback_listener against real sockets: it has to match process and port together,
 * so a port held by a forked child is true for the child and false for the parent. The parent's
 * own socket gives the plain true case and, once closed, the false one. The child is killed and
 * reaped before the last question, because that one expects an error for a process that no longer
 * exists.
 */
#include "llm/tcp_listener.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmarin::llm {
namespace {

// A socket listening on 127.0.0.1 at a port the system chose.
int loopback_listener(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port asks bind for a free one, which getsockname then reads back in network byte
    // order.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
    return fd;
}

TEST(HoldsLoopbackListener, OnlyTheProcessThatListensThere) {
    std::uint16_t port = 0;
    const int fd = loopback_listener(port);
    EXPECT_EQ(holds_loopback_listener(::getpid(), port), true);

    // Another process of the machine on that port is not the child.
    int ready[2];
    // Brings the child's port to the parent; the blocking read also holds the parent until the
    // child listens.
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t other = ::fork();
    if (other == 0) {
        ::close(fd);
        std::uint16_t its_port = 0;
        const int its = loopback_listener(its_port);
        [[maybe_unused]] auto written = ::write(ready[1], &its_port, sizeof its_port);
        ::pause();
        ::close(its);
        ::_exit(0);
    }
    std::uint16_t other_port = 0;
    ASSERT_EQ(::read(ready[0], &other_port, sizeof other_port),
              static_cast<ssize_t>(sizeof other_port));
    EXPECT_EQ(holds_loopback_listener(::getpid(), other_port), false);
    EXPECT_EQ(holds_loopback_listener(other, other_port), true);
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);

    ::close(fd);
    EXPECT_EQ(holds_loopback_listener(::getpid(), port), false);

    // A process whose descriptors cannot be listed holds nothing known.
    const auto gone = holds_loopback_listener(other, other_port);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error(),
              "list /proc/" + std::to_string(other) +
                  "/fd: " + std::make_error_code(std::errc::no_such_file_or_directory).message());
}

}  // namespace
}  // namespace velmarin::llm
