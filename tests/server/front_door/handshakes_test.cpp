#include "server/front_door/handshakes.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gate_rig.hpp"
#include "testing/support/wait.hpp"

namespace velmarin::server {
namespace {

using namespace std::chrono_literals;
using testing::test_tls_context;
using velmarin::testing::kEventLimit;

const SocketAddress kStranger = *SocketAddress::parse("[2001:db8:1::1]:40000");

// A connected pair of sockets: the server's end, non-blocking, and the client's.
struct Pair {
    Pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            throw std::runtime_error("socketpair");
        }
        server = fds[0];
        client = fds[1];
        ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK);
    }
    ~Pair() { ::close(client); }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;

    // The server's end as the gate hands it over; the worker owns it from then on.
    std::unique_ptr<ClientEnd> server_end(ssl_ctx_st* tls) const {
        SSL* ssl = SSL_new(tls);
        SSL_set_fd(ssl, server);
        SSL_set_accept_state(ssl);
        return std::make_unique<ClientEnd>(server, ssl);
    }

    int server = -1;
    int client = -1;
};

// A client's first flight, made once: what a flood sends again and again, no cryptography of its
// own behind it.
std::string client_hello() {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    BIO* written = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, BIO_new(BIO_s_mem()), written);
    SSL_set_connect_state(ssl);
    SSL_do_handshake(ssl);
    char* bytes = nullptr;
    const auto size = BIO_get_mem_data(written, &bytes);
    std::string hello(bytes, std::size_t(size));
    SSL_free(ssl);
    SSL_CTX_free(context);
    return hello;
}

// A whole handshake from a client on the blocking `fd`; whether it finished.
bool tls_connect(int fd) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    const bool connected = SSL_connect(ssl) == 1;
    SSL_free(ssl);
    SSL_CTX_free(context);
    return connected;
}

bool send_all(int fd, std::string_view bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

// Whether the server has sent `fd`'s client anything yet.
bool answered(int fd) {
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

bool answered_within(int fd, std::chrono::milliseconds limit) {
    pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
    return ::poll(&readable, 1, int(limit.count())) == 1 && answered(fd);
}

// Reads and drops until the server closes its end of `fd`, or `limit`; whether it closed.
bool ends_within(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char dropped[4096];
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
        if (left.count() <= 0 || ::poll(&readable, 1, int(left.count())) != 1) {
            return false;
        }
        if (::recv(fd, dropped, sizeof dropped, MSG_DONTWAIT) <= 0) {
            return true;
        }
    }
}

// The worker, and what it has given back.
class Worker {
  public:
    Handshakes& handshakes() { return *handshakes_; }
    // Waits until the handshake of `id` has come back, or `limit`: its end (null: failed), or
    // nothing when it has not come back.
    std::optional<std::unique_ptr<ClientEnd>> wait_for(std::uint64_t id,
                                                       std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        if (!woken_.wait_for(lock, limit, [&] { return gather(id); })) {
            return std::nullopt;
        }
        return std::move(back_.extract(id).mapped());
    }
    bool came_back(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        return gather(id);
    }
    void stop() { handshakes_.reset(); }

  private:
    bool gather(std::uint64_t id) {
        for (auto& [back_id, client] : handshakes_->finished()) {
            back_[back_id] = std::move(client);
        }
        return back_.contains(id);
    }

    std::mutex mutex_;
    std::condition_variable woken_;
    std::map<std::uint64_t, std::unique_ptr<ClientEnd>> back_;
    std::unique_ptr<Handshakes> handshakes_ = std::make_unique<Handshakes>([this] {
        std::lock_guard lock(mutex_);
        woken_.notify_all();
    });
};

// Strangers' ClientHellos each cost the worker a key exchange and a signature; a workstation's
// handshake begun behind hundreds of them is done before most of them have been answered.
TEST(Handshakes, AStandingAddressGoesBeforeStrangersHellos) {
    const auto tls = test_tls_context();
    const auto hello = client_hello();
    constexpr std::uint64_t kStrangers = 400;
    Worker worker;
    std::vector<std::unique_ptr<Pair>> strangers;
    for (std::uint64_t id = 1; id <= kStrangers; ++id) {
        strangers.push_back(std::make_unique<Pair>());
        ASSERT_TRUE(send_all(strangers.back()->client, hello));
        worker.handshakes().begin(id, strangers.back()->server_end(tls.get()), kStranger, false);
    }
    Pair workstation;
    auto connected = std::async(std::launch::async, tls_connect, workstation.client);
    constexpr std::uint64_t kStanding = kStrangers + 1;
    worker.handshakes().begin(kStanding, workstation.server_end(tls.get()), kStranger, true);

    const auto done = worker.wait_for(kStanding, kEventLimit);
    const auto answered_before =
        std::ranges::count_if(strangers, [](const auto& pair) { return answered(pair->client); });
    ASSERT_TRUE(done.has_value());
    EXPECT_NE(*done, nullptr);
    EXPECT_TRUE(connected.get());
    EXPECT_LT(answered_before, kStrangers / 2);
    // The strangers are served all the same.
    EXPECT_TRUE(answered_within(strangers.back()->client, kEventLimit));
}

// Strangers' steps go by turns, the /64 served least lately first: a workstation signing in from
// a new /64 behind 400 ClientHellos has its whole handshake done before most of them are answered,
// though it is a stranger too. Its second step goes on with a handshake the server has answered,
// and takes turns with the ClientHellos' /64s as a kind of its own: from 400 /64s, a second step
// counted with them went behind all 400, its /64 served a moment before for its first.
TEST(Handshakes, ANewcomer64GoesBeforeTheStepsOfBusyOnes) {
    const auto tls = test_tls_context();
    const auto hello = client_hello();
    constexpr std::uint64_t kFlood = 400;
    for (const std::uint64_t busy_64s : {std::uint64_t{4}, kFlood}) {
        SCOPED_TRACE("busy /64s: " + std::to_string(busy_64s));
        Worker worker;
        // Two rounds of them, held open as they are answered: the first answered before the
        // second comes, as a flood's /64s have all been served before.
        std::vector<std::unique_ptr<Pair>> first_round;
        std::vector<std::unique_ptr<Pair>> flood;
        for (std::uint64_t id = 1; id <= 2 * kFlood; ++id) {
            if (id == kFlood + 1) {
                ASSERT_TRUE(answered_within(flood.back()->client, kEventLimit));
                first_round.swap(flood);
            }
            flood.push_back(std::make_unique<Pair>());
            ASSERT_TRUE(send_all(flood.back()->client, hello));
            const auto from =
                *SocketAddress::parse("[2001:db8:" + std::to_string(10 + id % busy_64s) +
                                      "::" + std::to_string(1 + id % 7) + "]:40000");
            worker.handshakes().begin(id, flood.back()->server_end(tls.get()), from, false);
        }
        Pair newcomer;
        auto connected = std::async(std::launch::async, tls_connect, newcomer.client);
        constexpr std::uint64_t kNewcomer = 2 * kFlood + 1;
        worker.handshakes().begin(kNewcomer, newcomer.server_end(tls.get()),
                                  *SocketAddress::parse("[2001:db8:ffff::5]:40000"), false);

        const auto done = worker.wait_for(kNewcomer, kEventLimit);
        const auto answered_before =
            std::ranges::count_if(flood, [](const auto& pair) { return answered(pair->client); });
        ASSERT_TRUE(done.has_value());
        EXPECT_NE(*done, nullptr);
        EXPECT_TRUE(connected.get());
        EXPECT_LT(answered_before, kFlood / 2);
        EXPECT_TRUE(answered_within(flood.back()->client, kEventLimit));
    }
}

// A connection the gate drops while its handshake is with the worker is closed there, before or
// after its first step, and never comes back; one whose handshake came back before the drop is
// the gate's, and the drop leaves it alone. The end of a failed handshake is closed likewise.
TEST(Handshakes, ADroppedHandshakeIsClosedOnceAndNeverComesBack) {
    const auto tls = test_tls_context();
    const auto hello = client_hello();
    enum class When { BeforeItsHello, WaitingForTheClient, AfterItCameBack };
    for (const auto when :
         {When::BeforeItsHello, When::WaitingForTheClient, When::AfterItCameBack}) {
        SCOPED_TRACE(int(when));
        Worker worker;
        Pair dropped;
        // A marker begun after the drop: once it is back, the drop has been dealt with. Its
        // client sends no TLS at all, so its handshake fails.
        Pair marker;
        ASSERT_TRUE(send_all(marker.client, "GET / HTTP/1.1\r\n\r\n"));
        std::future<bool> connected;
        std::unique_ptr<ClientEnd> came_back;
        switch (when) {
            case When::BeforeItsHello:
                worker.handshakes().begin(1, dropped.server_end(tls.get()), kStranger, false);
                break;
            case When::WaitingForTheClient:
                ASSERT_TRUE(send_all(dropped.client, hello));
                worker.handshakes().begin(1, dropped.server_end(tls.get()), kStranger, false);
                ASSERT_TRUE(answered_within(dropped.client, kEventLimit));
                break;
            case When::AfterItCameBack: {
                connected = std::async(std::launch::async, tls_connect, dropped.client);
                worker.handshakes().begin(1, dropped.server_end(tls.get()), kStranger, true);
                auto back = worker.wait_for(1, kEventLimit);
                ASSERT_TRUE(back.has_value() && *back != nullptr);
                came_back = std::move(*back);
                break;
            }
        }
        worker.handshakes().drop(1);
        worker.handshakes().begin(2, marker.server_end(tls.get()), kStranger, false);
        const auto marker_back = worker.wait_for(2, kEventLimit);
        ASSERT_TRUE(marker_back.has_value());
        EXPECT_EQ(*marker_back, nullptr);
        EXPECT_TRUE(ends_within(marker.client, kEventLimit));
        if (when == When::AfterItCameBack) {
            EXPECT_TRUE(connected.get());
            EXPECT_NE(::fcntl(came_back->fd(), F_GETFD), -1);
            continue;
        }
        EXPECT_TRUE(ends_within(dropped.client, kEventLimit));
        EXPECT_FALSE(worker.came_back(1));
    }
}

// The backlog counts the steps that wait for the thread, never a handshake waiting for its client:
// it comes back to nothing once every step that could run has run, whether the handshakes then
// wait for their clients, failed, or were dropped. A count that kept one would in time hold the
// line shut.
TEST(Handshakes, TheBacklogCountsOnlyStepsWaitingForTheThread) {
    const auto tls = test_tls_context();
    const auto hello = client_hello();
    Worker worker;
    std::vector<std::unique_ptr<Pair>> clients;
    constexpr std::uint64_t kClients = 60;
    for (std::uint64_t id = 1; id <= kClients; ++id) {
        clients.push_back(std::make_unique<Pair>());
        // A third send a whole hello, a third half of one, a third nothing.
        if (id % 3 == 0) {
            ASSERT_TRUE(send_all(clients.back()->client, hello));
        } else if (id % 3 == 1) {
            ASSERT_TRUE(send_all(clients.back()->client, hello.substr(0, hello.size() / 2)));
        }
        worker.handshakes().begin(id, clients.back()->server_end(tls.get()), kStranger,
                                  id % 4 == 0);
    }
    ASSERT_TRUE(velmarin::testing::wait_until([&] { return worker.handshakes().backlog() == 0; }));
    ASSERT_TRUE(answered_within(clients[2]->client, kEventLimit));

    // Those answered hear garbage in place of their next flight, the half-sent ones their client's
    // going: each becomes a step for the thread again, which fails it.
    for (std::uint64_t id = 1; id <= kClients; ++id) {
        if (id % 3 == 0) {
            ASSERT_TRUE(send_all(clients[id - 1]->client, "GET / HTTP/1.1\r\n\r\n"));
        } else if (id % 3 == 1) {
            ::shutdown(clients[id - 1]->client, SHUT_WR);
        }
    }
    for (std::uint64_t id = 1; id <= kClients; ++id) {
        if (id % 3 != 2) {
            const auto back = worker.wait_for(id, kEventLimit);
            ASSERT_TRUE(back.has_value()) << id;
            EXPECT_EQ(*back, nullptr) << id;
        }
    }
    EXPECT_EQ(worker.handshakes().backlog(), 0u);

    // Those still waiting for a first byte are dropped; a client that then speaks makes no step.
    for (std::uint64_t id = 2; id <= kClients; id += 3) {
        worker.handshakes().drop(id);
        // It may find the server's end closed already.
        (void)send_all(clients[id - 1]->client, hello);
    }
    for (std::uint64_t id = 2; id <= kClients; id += 3) {
        EXPECT_TRUE(ends_within(clients[id - 1]->client, kEventLimit)) << id;
    }
    EXPECT_EQ(worker.handshakes().backlog(), 0u);
}

// Stopping closes every connection still with the worker, whatever its stage: not begun, waiting
// for its client, or queued behind other strangers.
TEST(Handshakes, StoppingClosesEveryHandshakeUnderWay) {
    const auto tls = test_tls_context();
    const auto hello = client_hello();
    Worker worker;
    std::vector<std::unique_ptr<Pair>> clients;
    for (std::uint64_t id = 1; id <= 100; ++id) {
        clients.push_back(std::make_unique<Pair>());
        if (id % 2 == 0) {
            ASSERT_TRUE(send_all(clients.back()->client, hello));
        }
        worker.handshakes().begin(id, clients.back()->server_end(tls.get()), kStranger,
                                  id % 3 == 0);
    }
    ASSERT_TRUE(answered_within(clients[1]->client, kEventLimit));
    worker.stop();
    for (const auto& pair : clients) {
        EXPECT_TRUE(ends_within(pair->client, kEventLimit));
    }
}

}  // namespace
}  // namespace velmarin::server
