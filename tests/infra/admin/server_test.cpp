/*
 * These tests run the admin listener on a real loopback socket in a background task and talk to it
 * either as a raw client or through the status probe. The fixture binds the listener, keeps the
 * address it got, serves a surface until its stop source fires, and joins the task on teardown.
 * Tests that need a special readiness probe or must watch the shutdown build the same arrangement
 * themselves. The last ones check the probe alone, down to how it parses an answer without a
 * socket.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infra/admin/probe.hpp"
#include "infra/admin/server.hpp"

namespace velmarin::infra::admin {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Writes an IPv4 address into the generic storage, with port and address in network byte order.
// With port 0 the kernel picks a free port, so callers must ask the bound listener for the real
// one with local().
PeerAddress loopback(std::uint16_t port) {
    PeerAddress address;
    auto& in = reinterpret_cast<sockaddr_in&>(address.storage);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.length = sizeof in;
    return address;
}

// A blocking TCP client that owns its descriptor. The kernel completes the handshake from the
// listen queue, so a constructed client does not yet prove that the server has accepted it.
class Client {
  public:
    explicit Client(const PeerAddress& address) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address.storage), address.length) !=
            0) {
            ADD_FAILURE() << "no connection";
        }
    }
    ~Client() { ::close(fd_); }
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            // The server may close while bytes are still going out. MSG_NOSIGNAL turns that into
            // an error return instead of a SIGPIPE that would kill the test process, and the loop
            // then just gives up.
            auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            bytes.remove_prefix(std::size_t(n));
        }
    }
    // Everything until the server closes, or until time runs out.
    std::string read_all(std::chrono::seconds limit = 30s) {
        std::string all;
        auto deadline = std::chrono::steady_clock::now() + limit;
        char buffer[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd poll_fd{.fd = fd_, .events = POLLIN, .revents = 0};
            // Waiting in slices of 100 ms lets the loop look at the deadline again. When time runs
            // out, whatever has arrived is returned without a mark, so an empty result alone does
            // not tell a close from a timeout.
            if (::poll(&poll_fd, 1, 100) <= 0) {
                continue;
            }
            auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                // A reset is written into the text, so checks on how the answer ends, or that it
                // is empty, fail visibly.
                if (n < 0) {
                    all += "<error: " + std::string(std::strerror(errno)) + ">";
                }
                break;
            }
            all.append(buffer, std::size_t(n));
        }
        return all;
    }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

class AdminServer : public ::testing::Test {
  protected:
    void SetUp() override {
        auto surface = std::make_shared<AdminSurface>();
        surface->metrics = std::make_shared<Metrics>();
        auto listener = AdminListener::bind(loopback(0));
        ASSERT_TRUE(listener) << listener.error();
        address_ = listener->local();
        // The listener is moved into the task, and the lambda is mutable so that it can be moved
        // on from there. The surface is captured by value, which keeps it alive after SetUp
        // returns.
        served_ =
            std::async(std::launch::async, [this, surface, l = std::move(*listener)]() mutable {
                return serve_admin_surface(std::move(l), surface, stop_.get_token());
            });
    }
    void TearDown() override {
        // The stop must come before the wait, or the task would never end. The future is not valid
        // when SetUp failed to bind or when the test already took the result with get(); a second
        // stop request does nothing.
        stop_.request_stop();
        if (served_.valid()) {
            served_.wait();
        }
    }

    std::stop_source stop_;
    PeerAddress address_;
    // Declared last, so destroyed first: a future from std::async blocks until its task ends, and
    // that task reads stop_ through the fixture.
    std::future<std::expected<void, std::string>> served_;
};

TEST_F(AdminServer, AnswersHeadWithTheHeadOfAGetAndNoBody) {
    Client client(address_);
    client.send("HEAD /healthz HTTP/1.1\r\nhost: x\r\n\r\n");
    auto answer = client.read_all();
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
    // The length is that of the body a GET would bring, although none follows here.
    EXPECT_THAT(answer, HasSubstr("content-length: 3\r\n"));
    EXPECT_THAT(answer, HasSubstr("connection: close\r\nx-content-type-options: nosniff\r\n"
                                  "x-frame-options: DENY\r\nreferrer-policy: no-referrer\r\n\r\n"));
    EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;
}

TEST_F(AdminServer, AnOverlongHeadGetsItsAnswerWhileTheClientKeepsSending) {
    Client client(address_);
    // The sender needs its own thread so that the answer is read while bytes are still being sent.
    // The head never gets its closing blank line, so the server has to answer on size alone.
    std::thread sender([&] {
        // More than the head limit, still arriving after the server has answered.
        client.send("GET / HTTP/1.1\r\nx-long: " + std::string(40000, 'a'));
    });
    auto answer = client.read_all();
    sender.join();
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
    EXPECT_TRUE(answer.ends_with("that request head is too long\n")) << answer.substr(0, 200);
}

TEST_F(AdminServer, AStatusWithoutAPhraseEndsItsLineAfterTheCode) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // A socket pair takes the place of a connection, so the raw bytes can be read without a
    // listener. For 418 no phrase is written, but the space after the code stays.
    ASSERT_TRUE(write_admin_response(fds[0], admin_reply(418, "text/plain", "x")));
    char buffer[256] = {};
    auto n = ::recv(fds[1], buffer, sizeof buffer - 1, 0);
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_GT(n, 0);
    EXPECT_THAT(std::string(buffer), StartsWith("HTTP/1.1 418 \r\ncontent-type: text/plain\r\n"
                                                "content-length: 1\r\n"));
}

TEST_F(AdminServer, TheStopEndsTheListenerAtOnceWhileAClientIdles) {
    Client idle(address_);
    auto started = std::chrono::steady_clock::now();
    stop_.request_stop();
    ASSERT_EQ(served_.wait_for(20s), std::future_status::ready);
    // True means the task returned without an error. get() also empties the future, so TearDown
    // does not wait on it again.
    EXPECT_TRUE(served_.get());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST_F(AdminServer, AConnectionAcceptedBeforeTheStopIsStillAnswered) {
    Client early(address_);
    // Accepted before the stop; its request only comes afterwards. Connections are accepted in
    // the order they came, so a later one answered shows that the early one was accepted.
    ASSERT_EQ(probe_http_status(address_, "/healthz", 30s), 200);
    stop_.request_stop();
    early.send("GET /healthz HTTP/1.1\r\n\r\n");
    EXPECT_THAT(early.read_all(), StartsWith("HTTP/1.1 200 OK\r\n"));
    // Well short of the thirty seconds an idle connection could hold a stop that waited for it.
    ASSERT_EQ(served_.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(served_.get());
}

// A readiness probe that holds its caller until the test lets it go.
class HeldReadiness final : public app::ReadinessProbe {
  public:
    app::Readiness readiness() const override {
        std::unique_lock lock(mutex_);
        // Both sides share one condition variable: the notify wakes wait_held(), and the wait
        // gives up the mutex until release() sets open_. Later callers then pass straight through.
        ++held_;
        held_changed_.notify_all();
        held_changed_.wait(lock, [this] { return open_; });
        return {.ready = true, .text = "ready"};
    }
    bool wait_held() const {
        std::unique_lock lock(mutex_);
        // The predicate also covers a handler that arrived before this call. False means none came
        // within 30 seconds.
        return held_changed_.wait_for(lock, 30s, [this] { return held_ > 0; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        open_ = true;
        held_changed_.notify_all();
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable held_changed_;
    mutable int held_ = 0;
    bool open_ = false;
};

// What the surface's threads reach (the store, the log) goes once the listener task has returned,
// so by then none of them may still run.
TEST(AdminServerStop, EveryThreadOfTheSurfaceHasEndedWhenTheListenerTaskReturns) {
    auto readiness = std::make_shared<HeldReadiness>();
    auto surface = std::make_shared<AdminSurface>();
    surface->readiness = readiness;
    auto listener = AdminListener::bind(loopback(0));
    ASSERT_TRUE(listener) << listener.error();
    const auto address = listener->local();
    std::stop_source stop;
    // The surface is captured by reference here, so the lambda adds no owner and the use count
    // checked at the end reflects only the test and the server's threads.
    auto served = std::async(std::launch::async, [&, l = std::move(*listener)]() mutable {
        return serve_admin_surface(std::move(l), surface, stop.get_token());
    });
    Client idle(address);
    Client answering(address);
    answering.send("GET /readyz HTTP/1.1\r\n\r\n");
    // Makes sure the stop arrives while a handler is inside the probe, not before its request was
    // read.
    ASSERT_TRUE(readiness->wait_held());

    stop.request_stop();
    // The connection that never sent its request is closed once the stop's short while is over.
    pollfd poll_fd{.fd = idle.fd(), .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&poll_fd, 1, 30'000), 1);
    char byte = 0;
    EXPECT_EQ(::recv(idle.fd(), &byte, 1, 0), 0) << "closed, with nothing written";
    // A zero wait only samples the state: timeout means the task has not returned yet.
    EXPECT_EQ(served.wait_for(0s), std::future_status::timeout)
        << "a handler still at work is waited for";

    readiness->release();
    ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(served.get());
    EXPECT_EQ(surface.use_count(), 1) << "no thread of the surface holds it any more";
}

// A readiness probe whose every call throws, as a handler with a bug would.
class ThrowingReadiness final : public app::ReadinessProbe {
  public:
    app::Readiness readiness() const override { throw std::runtime_error("a bug"); }
};

TEST(AdminServerFaults, AHandlerThatThrowsStillClosesItsConnection) {
    auto surface = std::make_shared<AdminSurface>();
    surface->readiness = std::make_shared<ThrowingReadiness>();
    auto listener = AdminListener::bind(loopback(0));
    ASSERT_TRUE(listener) << listener.error();
    const auto address = listener->local();
    std::stop_source stop;
    auto served = std::async(std::launch::async, [&, l = std::move(*listener)]() mutable {
        return serve_admin_surface(std::move(l), surface, stop.get_token());
    });
    for (int i = 0; i < 3; ++i) {
        Client client(address);
        client.send("GET /readyz HTTP/1.1\r\n\r\n");
        EXPECT_EQ(client.read_all(), "") << "nothing written";
        char byte = 0;
        // Zero bytes means the peer closed. A connection still open would give -1 at once because
        // of MSG_DONTWAIT, which settles what the empty text above leaves open.
        EXPECT_EQ(::recv(client.fd(), &byte, 1, MSG_DONTWAIT), 0) << "the connection is closed";
    }
    EXPECT_EQ(probe_http_status(address, "/healthz", 30s), 200) << "and the surface goes on";
    stop.request_stop();
    served.wait();
}

TEST_F(AdminServer, TheProbeReadsTheStatus) {
    EXPECT_EQ(probe_http_status(address_, "/healthz", 30s), 200);
    // A 404 is a status like any other to the probe, not an error.
    EXPECT_EQ(probe_http_status(address_, "/nothing", 30s), 404);
}

TEST(Probe, NothingListeningIsAnError) {
    auto listener = AdminListener::bind(loopback(0));
    ASSERT_TRUE(listener);
    // The address is taken before the listener is moved away and destroyed, which leaves a port
    // where nothing listens.
    auto address = listener->local();
    { auto closed = std::move(*listener); }
    auto status = probe_http_status(address, "/healthz", 10s);
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error(), HasSubstr("refused"));
}

TEST(Probe, AListenerThatNeverAnswersRunsOutOfTime) {
    auto listener = AdminListener::bind(loopback(0));
    ASSERT_TRUE(listener);
    // The listener is bound but never served, so the connection succeeds and no answer follows. It
    // has to stay in scope, or the connection would be refused instead.
    auto status = probe_http_status(listener->local(), "/healthz", 1s);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "no answer within 1 s");
}

// Words are split at any whitespace, including the tab and the Unicode space U+2003, so "0503" is
// the second word and reads as 503. A leading plus is accepted, 70000 does not fit in 16 bits, and
// "2x0" is not wholly a number.
TEST(Probe, TheStatusIsTheSecondWord) {
    struct Case {
        std::string answer;
        std::optional<std::uint16_t> status;
    };
    const Case cases[] = {
        {.answer = "HTTP/1.1 200 OK\r\n\r\n", .status = 200},
        {.answer = "HTTP/1.1 +200 OK", .status = 200},
        {.answer = "x\t\u2003 0503", .status = 503},
        {.answer = "HTTP/1.1 70000 Big", .status = std::nullopt},
        {.answer = "HTTP/1.1 2x0", .status = std::nullopt},
        {.answer = "", .status = std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        auto status = answer_status(c.answer);
        if (c.status) {
            EXPECT_EQ(status, *c.status);
        } else {
            ASSERT_FALSE(status);
            EXPECT_THAT(status.error(), StartsWith("not an HTTP response: "));
        }
    }
    EXPECT_EQ(answer_status("").error(), "not an HTTP response: ");
    // The first character takes two bytes. The quoted answer is cut after 60 characters, here that
    // one and 59 of the 99 x's, which makes 61 bytes.
    std::string long_answer = "\xc3\xa9" + std::string(99, 'x');
    EXPECT_EQ(answer_status(long_answer).error(),
              "not an HTTP response: \xc3\xa9" + std::string(59, 'x'));
}

}  // namespace
}  // namespace velmarin::infra::admin
