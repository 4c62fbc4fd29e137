/*
 * Runs the server as a process and checks its admin surface and its --healthcheck mode from
 * outside. The fixture starts a sidecar on a port the system picks, learns that port from the log
 * and sends raw requests to it. Runs that should end by themselves go through run_once, which
 * gathers exit code, stdout and stderr. StandIn plays the other side: a port already taken, an
 * unhealthy answer, a silence or a refusal.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin_support.hpp"
#include "server_process.hpp"

namespace velmarin::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A loopback port the test holds itself: a listener that answers each connection with `answer`,
// or with nothing at all when `answer` is empty; or, not listening, a port nobody answers on and
// no other process can take meanwhile.
class StandIn {
  public:
    // Listening completes connections even when nothing accepts them, since the kernel queues
    // them; Refusing stays bound without listening, so an attempt to connect fails at once.
    enum class Mode { Listening, Refusing };

    explicit StandIn(std::string answer, Mode mode = Mode::Listening) : answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            (mode == Mode::Listening && ::listen(fd_, 8) != 0)) {
            ADD_FAILURE() << "the stand-in's port: " << std::strerror(errno);
            return;
        }
        // The bind was given port 0 and so took a free one; getsockname tells which, in network
        // byte order.
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        if (mode == Mode::Listening && !answer_.empty()) {
            // Serves one client at a time: a single recv takes what has arrived of the request,
            // the answer goes out whatever was asked, and the close marks its end.
            thread_ = std::jthread([this](std::stop_token stop) {
                while (!stop.stop_requested()) {
                    int client = ::accept(fd_, nullptr, nullptr);
                    // accept fails once the destructor shuts the listener down. That is what ends
                    // a blocked loop; a stop request alone would not wake it.
                    if (client < 0) {
                        return;
                    }
                    char buffer[1024];
                    [[maybe_unused]] auto got = ::recv(client, buffer, sizeof buffer, 0);
                    [[maybe_unused]] auto sent =
                        ::send(client, answer_.data(), answer_.size(), MSG_NOSIGNAL);
                    ::close(client);
                }
            });
        }
    }
    ~StandIn() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
    }
    int port() const { return port_; }

  private:
    std::string answer_;
    int fd_ = -1;
    int port_ = 0;
    // Declared last and so destroyed first: the thread is joined while answer_ and fd_ still
    // exist.
    std::jthread thread_;
};

struct Outcome {
    std::optional<int> status;
    std::string stdout_text;
    std::string stderr_text;
};

// The stderr file is read after the wait for the exit, so that it holds the last lines too.
// Further runs with the same directory use the same file name, which is why the outcome keeps the
// text and not the path.
Outcome run_once(const TempDir& dir, std::vector<std::string> arguments,
                 std::chrono::seconds limit = 60s) {
    auto err = dir.path() / "once-stderr.txt";
    ServerProcess process(std::move(arguments), {{"NO_COLOR", "1"}}, err);
    Outcome outcome;
    outcome.status = process.wait_exit(limit);
    outcome.stdout_text = process.read_rest(1s);
    outcome.stderr_text = read_file(err);
    return outcome;
}

std::string healthcheck_target(int port) {
    return "127.0.0.1:" + std::to_string(port);
}

class SidecarAdmin : public ::testing::Test {
  protected:
    void start(std::vector<std::string> extra = {"--admin", "127.0.0.1:0"}) {
        std::vector<std::string> arguments{"--sidecar", "--data-dir",
                                           (dir_.path() / "data").string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        server_.emplace(
            arguments,
            std::map<std::string, std::string>{{"VELMARIN_SIDECAR_TOKEN", "t"}, {"NO_COLOR", "1"}},
            dir_.path() / "stderr.txt");
        auto line = server_->read_line(60s);
        ASSERT_TRUE(line) << read_file(dir_.path() / "stderr.txt");
        auto port = admin_port_in(dir_.path() / "stderr.txt");
        ASSERT_TRUE(port) << read_file(dir_.path() / "stderr.txt");
        port_ = *port;
    }
    HttpAnswer exchange(const std::string& request) {
        return parse_answer(http_exchange(port_, request));
    }

    TempDir dir_;
    std::optional<ServerProcess> server_;
    int port_ = 0;
};

TEST_F(SidecarAdmin, ServesTheProbesAndHasNothingToAdminister) {
    start();
    auto head = exchange("HEAD /healthz HTTP/1.1\r\nhost: x\r\n\r\n");
    EXPECT_EQ(head.status, 200);
    // The length is that of the body a GET would bring, 3 bytes, though HEAD sends none.
    EXPECT_THAT(head.head, HasSubstr("content-length: 3\r\n"));
    EXPECT_EQ(head.body, "") << "HEAD carries no body";

    auto ready = exchange("GET /readyz HTTP/1.1\r\n\r\n");
    // Either state passes, as the test does not settle whether the sidecar is ready yet: 200 needs
    // a body that starts with "ready, ", 503 one that ends its line.
    EXPECT_TRUE(ready.status == 200 ? ready.body.starts_with("ready, ")
                                    : ready.status == 503 && ready.body.ends_with("\n"))
        << ready.status << " " << ready.body;

    auto page = exchange("GET /admin HTTP/1.1\r\n\r\n");
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("Nothing to administer"));
    auto json = exchange("GET /admin/api/overview HTTP/1.1\r\naccept: application/json\r\n\r\n");
    EXPECT_EQ(json.status, 404);
    EXPECT_EQ(json.body, "{\n  \"error\": \"this deployment has nothing to administer\"\n}\n");

    auto metrics = exchange("GET /metrics HTTP/1.1\r\n\r\n");
    EXPECT_EQ(metrics.status, 200);
    auto file = dir_.path() / "metrics.txt";
    std::ofstream(file) << metrics.body;
    // Needs promtool on the PATH; its complaints go to a file so that a failure can show them.
    auto check = "promtool check metrics < " + file.string() + " > " +
                 (dir_.path() / "promtool.txt").string() + " 2>&1";
    EXPECT_EQ(std::system(check.c_str()), 0) << read_file(dir_.path() / "promtool.txt");

    // The probe is a second process that asks the running server, so it has to come before the
    // SIGTERM.
    auto probe = run_once(dir_, {"--healthcheck", healthcheck_target(port_)});
    EXPECT_EQ(probe.status, 0) << probe.stderr_text;
    EXPECT_EQ(probe.stdout_text, "");

    server_->signal(SIGTERM);
    EXPECT_EQ(server_->wait_exit(30s), 0) << "the admin surface ends with the server";
}

TEST_F(SidecarAdmin, AnAdminPortInUseEndsStartUpBeforeTheReadinessLine) {
    StandIn taken("");
    auto outcome = run_once(dir_, {"--sidecar", "--data-dir", (dir_.path() / "data").string(),
                                   "--admin", healthcheck_target(taken.port())});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.stdout_text, "") << "no readiness line";
    EXPECT_THAT(outcome.stderr_text,
                HasSubstr("bind the admin port " + healthcheck_target(taken.port())));
}

TEST(Healthcheck, FailsWithTheAddressAndWhatWentWrong) {
    TempDir dir;
    StandIn unavailable("HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\n\r\n");
    StandIn silent("");
    StandIn nothing("", StandIn::Mode::Refusing);
    const int nothing_port = nothing.port();

    auto refused = run_once(dir, {"--healthcheck", healthcheck_target(nothing_port)});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.stderr_text,
                HasSubstr(healthcheck_target(nothing_port) + " did not answer: "));

    auto answered = run_once(dir, {"--healthcheck", healthcheck_target(unavailable.port())});
    EXPECT_EQ(answered.status, 1);
    EXPECT_THAT(answered.stderr_text,
                HasSubstr(healthcheck_target(unavailable.port()) + " answered 503"));

    // The probe gives up by itself after 10 s, well inside run_once's 60 s, so its own message and
    // exit code are what the test sees.
    auto waited = run_once(dir, {"--healthcheck", healthcheck_target(silent.port())});
    EXPECT_EQ(waited.status, 1);
    EXPECT_THAT(waited.stderr_text, HasSubstr(healthcheck_target(silent.port()) +
                                              " did not answer: no answer within 10 s"));
    EXPECT_THAT(waited.stderr_text, Not(HasSubstr("Caused by")));
}

}  // namespace
}  // namespace velmarin::e2e
