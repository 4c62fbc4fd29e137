#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin_support.hpp"
#include "app/port/clock.hpp"
#include "infra/identity/admin_password.hpp"
#include "infra/text.hpp"
#include "practice_support.hpp"
#include "server_process.hpp"
#include "testing/support/wait.hpp"

// What one client holding many connections, or signing in wrongly many times at once, can do to
// the admin surface of a running practice server: not silence it, and not grow it.
namespace velmarin::e2e {
namespace {

constexpr const char* kPassword = "a long enough admin password";

std::string base64(std::string_view bytes) {
    auto text = velmarin::infra::base64_encode_unpadded(bytes, velmarin::infra::kBase64Standard);
    text.append((4 - text.size() % 4) % 4, '=');
    return text;
}

std::string sign_in_request(const std::string& password) {
    return "GET /admin HTTP/1.1\r\nauthorization: Basic " + base64("admin:" + password) +
           "\r\n\r\n";
}

// A connection from the loopback address `source` (any of 127.0.0.0/8), so that one test can
// stand for many clients; -1 when it could not be made.
int connect_from(const std::string& source, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(std::uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The answer to one request sent from `source`.
HttpAnswer exchange_from(const std::string& source, int port, const std::string& request) {
    int fd = connect_from(source, port);
    if (fd < 0) {
        return {};
    }
    return parse_answer(http_exchange_on(fd, request, 60s));
}

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

class AdminLimits : public PracticeServerFixture {
  protected:
    void SetUp() override {
        {
            infra::AdminPasswordStore password(open_store(), std::make_shared<app::SystemClock>());
            ASSERT_TRUE(password.set(kPassword));
        }
        std::vector<std::string> arguments{"--data-dir",
                                           data_dir().string(),
                                           "--bind",
                                           "127.0.0.1:0",
                                           "--admin",
                                           "127.0.0.1:0",
                                           "--native-dir",
                                           (dir_.path() / "no-runtime").string(),
                                           "--model-dir",
                                           (dir_.path() / "models").string(),
                                           "--insecure-no-tls",
                                           "--no-update-check"};
        server_.emplace(arguments, environment(), dir_.path() / "stderr.txt");
        auto line = server_->read_line(60s);
        ASSERT_TRUE(line) << stderr_text();
        auto admin = admin_port_in(dir_.path() / "stderr.txt");
        ASSERT_TRUE(admin) << stderr_text();
        admin_port_ = *admin;
    }
    void TearDown() override {
        if (server_) {
            stop();
        }
    }
    HttpAnswer exchange(const std::string& request, std::chrono::seconds limit = 30s) const {
        return parse_answer(http_exchange(admin_port_, request, limit));
    }

    int admin_port_ = 0;
};

TEST_F(AdminLimits, AThousandSilentOrTricklingConnectionsLeaveTheSurfaceAnswering) {
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 1200) {
        GTEST_SKIP() << "this test may hold only " << files.rlim_cur << " descriptors";
    }

    // Half say nothing, half send a request head a byte at a time, a byte every two seconds.
    std::vector<int> silent;
    std::vector<int> trickling;
    for (int i = 0; i < 1000; ++i) {
        int fd = connect_from("127.0.0.1", admin_port_);
        ASSERT_GE(fd, 0) << "connection " << i;
        (i % 2 == 0 ? silent : trickling).push_back(fd);
    }
    std::stop_source done;
    std::thread trickle([&] {
        const std::string head = "GET /healthz HTTP/1.1\r\nx-slow: " + std::string(100, 'a');
        for (std::size_t at = 0; !done.stop_requested(); ++at) {
            for (int fd : trickling) {
                [[maybe_unused]] auto sent =
                    ::send(fd, &head[at % head.size()], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            for (int i = 0; i < 20 && !done.stop_requested(); ++i) {
                std::this_thread::sleep_for(100ms);
            }
        }
    });

    // Several rounds while they are held: each is answered before the thirty seconds a held
    // slot used to take (the limit leaves a loaded machine room for the sign-in's hashing).
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto health = exchange("GET /healthz HTTP/1.1\r\n\r\n", 20s);
        EXPECT_EQ(health.status, 200);
        auto page = exchange(sign_in_request(kPassword), 20s);
        EXPECT_EQ(page.status, 200);
        EXPECT_THAT(page.body, ::testing::HasSubstr("<html"));
        auto probe = run_command(ServerProcess::executable().string() +
                                 " --healthcheck 127.0.0.1:" + std::to_string(admin_port_));
        EXPECT_EQ(probe.status, 0) << probe.output;
        // Paces the rounds, so that the trickling connections move on between them.
        std::this_thread::sleep_for(1s);
    }

    done.request_stop();
    trickle.join();
    for (int fd : silent) {
        ::close(fd);
    }
    for (int fd : trickling) {
        ::close(fd);
    }
}

TEST_F(AdminLimits, ManyWrongSignInsAtOnceLeaveTheMemoryAsItWasAndAGuesserIsTurnedAway) {
    // The idle figure, once a sign-in has set up what every later one shares. A check hands its
    // memory back before its answer is written, so an answer is all there is to wait for.
    ASSERT_EQ(exchange(sign_in_request(kPassword)).status, 200);
    const long idle = resident_kib(server_->pid());
    ASSERT_GT(idle, 0);

    // 128 wrong passwords at once, each from an address of its own.
    std::vector<std::future<HttpAnswer>> answers;
    for (int i = 0; i < 128; ++i) {
        answers.push_back(std::async(std::launch::async, [this, i] {
            return exchange_from("127.0.1." + std::to_string(i + 1), admin_port_,
                                 sign_in_request("wrong password " + std::to_string(i)));
        }));
    }
    int refused = 0;
    int busy = 0;
    for (auto& answer : answers) {
        auto got = answer.get();
        if (got.status == 503) {
            ++busy;
            EXPECT_EQ(got.body,
                      "too many passwords are being checked at once; try again in a moment\n");
        } else {
            ++refused;
            EXPECT_EQ(got.status, 401) << got.head;
        }
    }
    EXPECT_GE(refused, 10) << "those that got a turn were checked";
    const long after = resident_kib(server_->pid());
    RecordProperty("idle_kib", std::to_string(idle));
    RecordProperty("after_kib", std::to_string(after));
    EXPECT_LE(after, idle + 64 * 1024) << "idle " << idle << " KiB, after " << after << " KiB; "
                                       << refused << " refused, " << busy << " turned away busy";

    // One address guessing: the eleventh wrong password is turned away for a minute, while
    // another address signs in.
    for (int attempt = 1; attempt <= 10; ++attempt) {
        EXPECT_EQ(exchange_from("127.0.2.1", admin_port_,
                                sign_in_request("guess " + std::to_string(attempt)))
                      .status,
                  401)
            << attempt;
    }
    auto eleventh = exchange_from("127.0.2.1", admin_port_, sign_in_request("guess 11"));
    EXPECT_EQ(eleventh.status, 429);
    EXPECT_EQ(eleventh.body, "too many wrong passwords; try again in a minute\n");
    EXPECT_EQ(exchange_from("127.0.2.2", admin_port_, sign_in_request(kPassword)).status, 200);
}

// The answers to `count` requests sent from `source` at once, each on a connection of its own.
std::vector<HttpAnswer> at_once_from(const std::string& source, int port, int count,
                                     const std::function<std::string(int)>& request) {
    std::vector<std::future<HttpAnswer>> pending;
    for (int i = 0; i < count; ++i) {
        pending.push_back(std::async(std::launch::async,
                                     [&, i] { return exchange_from(source, port, request(i)); }));
    }
    std::vector<HttpAnswer> answers;
    for (auto& answer : pending) {
        answers.push_back(answer.get());
    }
    return answers;
}

TEST_F(AdminLimits, WrongPasswordsSentAtOnceFromOneAddressAreCountedBeforeTheyAreHashed) {
    std::map<int, int> statuses;
    for (int wave = 0; wave < 2; ++wave) {
        for (const auto& answer : at_once_from("127.0.3.1", admin_port_, 8, [wave](int i) {
                 return sign_in_request("wave " + std::to_string(wave) + " guess " +
                                        std::to_string(i));
             })) {
            ++statuses[answer.status];
        }
    }
    EXPECT_EQ(statuses[401], 10) << "only the ten let in were hashed";
    EXPECT_EQ(statuses[429], 6);
    EXPECT_EQ(statuses[401] + statuses[429], 16) << "nothing else was answered";
}

// The flood's figure is measured by bench/admin; here only what does not depend on timing: once
// signed in, the administrator's requests need no place in the hashing queue the flood fills.
TEST_F(AdminLimits, ASignedInAdministratorIsLetInWhileManyAddressesGuess) {
    std::stop_source done;
    std::atomic<int> guesses = 0;
    std::atomic<int> in_flight = 0;
    std::vector<std::jthread> loops;
    for (int loop = 0; loop < 20; ++loop) {
        loops.emplace_back([&, loop] {
            // Each guess from an address of its own, so no throttle holds the flood back; each
            // loop ends by itself after a minute or a thousand guesses.
            const auto give_up = std::chrono::steady_clock::now() + 60s;
            for (int i = 0;
                 i < 1000 && !done.stop_requested() && std::chrono::steady_clock::now() < give_up;
                 ++i) {
                ++in_flight;
                exchange_from("127.10." + std::to_string(loop) + "." + std::to_string(i % 250 + 1),
                              admin_port_, sign_in_request("guess " + std::to_string(i)));
                --in_flight;
                ++guesses;
            }
        });
    }
    ASSERT_TRUE(velmarin::testing::wait_until([&] { return guesses >= 40; }));
    // The first sign-in needs a place among the guesses, as any would: tried again until one
    // is had.
    ASSERT_TRUE(velmarin::testing::wait_until(
        [&] {
            return exchange_from("127.0.5.1", admin_port_, sign_in_request(kPassword)).status ==
                   200;
        },
        60s, 20ms));
    std::map<int, int> statuses;
    for (int i = 0; i < 20; ++i) {
        ++statuses[exchange_from("127.0.5.1", admin_port_, sign_in_request(kPassword)).status];
    }
    const int waiting = in_flight;
    done.request_stop();
    loops.clear();
    EXPECT_EQ(statuses[200], 20) << statuses[503] << " turned away busy";
    EXPECT_GT(waiting, 0) << "guesses were still waiting for their answers meanwhile";
}

}  // namespace
}  // namespace velmarin::e2e
