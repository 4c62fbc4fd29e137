#include "server/front_door/lingering_closes.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "raw_h2.hpp"
#include "testing/support/wait.hpp"

// Connections the gate has closed on its side, kept until their clients close theirs: bounded by
// how many linger at once, the heaviest address giving way, and by the bytes dropped of each.
namespace velmarin::server {
namespace {

using namespace std::chrono_literals;
using Clock = LingeringCloses::Clock;

// A loopback listener whose accepted connections are made to linger as the gate leaves them:
// non-blocking, their write side shut.
class Closer {
  public:
    Closer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port_ = ntohs(address.sin_port);
    }
    ~Closer() {
        for (const int client : clients_) {
            ::close(client);
        }
        ::close(fd_);
    }

    // A client from `from`, whose connection lingers from now; its end.
    int linger(LingeringCloses& lingering, const std::string& from) {
        const int client = velmarin::testing::connect_from(port_, from);
        EXPECT_GE(client, 0);
        clients_.push_back(client);
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept(fd_, reinterpret_cast<sockaddr*>(&peer), &length);
        EXPECT_GE(fd, 0);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::shutdown(fd, SHUT_WR);
        lingering.add(std::make_unique<ClientEnd>(fd, nullptr), SocketAddress::from_sockaddr(peer),
                      Clock::now());
        return client;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> clients_;
};

// Whether the server's end of `client` has been closed: what the client sends then is answered
// with a reset.
bool reset(int client) {
    if (::send(client, "x", 1, MSG_NOSIGNAL) != 1) {
        return true;
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(client, SOL_SOCKET, SO_ERROR, &error, &length);
    return error != 0;
}

// Past the bound, the address holding the most closes its oldest, not the oldest of all: a
// newcomer of an address holding none keeps its place, and every other stays until its client
// closes its end.
TEST(LingeringCloses, PastTheBoundTheAddressHoldingTheMostClosesItsOldest) {
    LingeringCloses lingering({.longest = 60s, .at_once = 3});
    Closer closer;
    const int b = closer.linger(lingering, "127.0.0.3");
    const int a1 = closer.linger(lingering, "127.0.0.2");
    const int a2 = closer.linger(lingering, "127.0.0.2");
    const int c = closer.linger(lingering, "127.0.0.4");
    EXPECT_EQ(lingering.size(), 3u);
    EXPECT_TRUE(velmarin::testing::wait_until([&] { return reset(a1); }));
    // Each of the others is closed once its client closes its end.
    for (const int client : {a2, b, c}) {
        const auto before = lingering.size();
        ::shutdown(client, SHUT_WR);
        EXPECT_TRUE(velmarin::testing::wait_until([&] {
            lingering.serve();
            return lingering.size() == before - 1;
        }));
    }
}

// What a client still sends is dropped up to the bound of bytes, and no more is read: its
// connection closes at its deadline, not before, whatever it sends.
TEST(LingeringCloses, DropsWhatAClientSendsUpToItsBytesAndClosesAtTheDeadline) {
    LingeringCloses lingering({.longest = 60s, .at_once = 4, .bytes = 256 * 1024});
    Closer closer;
    const int client = closer.linger(lingering, "127.0.0.2");
    ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
    const std::string chunk(64 * 1024, 'x');
    std::size_t sent = 0;
    // Sends while the gate drops it, until the sockets hold what is left unread.
    ASSERT_TRUE(velmarin::testing::wait_until([&] {
        lingering.serve();
        const auto n = ::send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n > 0) {
            sent += std::size_t(n);
        }
        return n < 0 && sent > 256 * 1024;
    }));
    EXPECT_EQ(lingering.size(), 1u);
    lingering.expire(Clock::now() + 61s);
    EXPECT_EQ(lingering.size(), 0u);
}

}  // namespace
}  // namespace velmarin::server
