#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin_support.hpp"
#include "app/port/clock.hpp"
#include "infra/identity/admin_password.hpp"
#include "practice_support.hpp"
#include "server_process.hpp"

namespace velmarin::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPassword = "a long enough admin password";

std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned n = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 |
                           (unsigned char)bytes[i + 2];
        out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63],
                kAlphabet[n & 63]};
    }
    if (i + 1 == bytes.size()) {
        const unsigned n = (unsigned char)bytes[i] << 16;
        out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const unsigned n = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
    }
    return out;
}

std::size_t count_of(const std::string& text, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// A practice server with its admin surface on a loopback port of the system's choosing and no
// speech runtime, spoken to over raw sockets.
class PracticeAdmin : public PracticeServerFixture {
  protected:
    void start_with_admin(std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments{"--data-dir",   data_dir().string(),
                                           "--bind",       "127.0.0.1:0",
                                           "--admin",      "127.0.0.1:0",
                                           "--native-dir", (dir_.path() / "no-runtime").string(),
                                           "--model-dir",  (dir_.path() / "models").string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        server_.emplace(arguments, environment(), dir_.path() / "stderr.txt");
        auto line = server_->read_line(60s);
        ASSERT_TRUE(line) << stderr_text();
        auto ready = parse_readiness(*line);
        ASSERT_TRUE(ready) << *line;
        port_ = ready->port;
        auto admin = admin_port_in(dir_.path() / "stderr.txt");
        ASSERT_TRUE(admin) << stderr_text();
        admin_port_ = *admin;
    }

    HttpAnswer exchange(const std::string& request) const {
        return parse_answer(http_exchange(admin_port_, request));
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(admin_port_); }
    // A form post as a script sends it: no sec-fetch-site, an Origin of this very host.
    HttpAnswer post_form(const std::string& path, const std::string& body,
                         const std::string& extra_headers = "") const {
        return exchange("POST " + path + " HTTP/1.1\r\nhost: " + host() + "\r\norigin: http://" +
                        host() + "\r\ncontent-type: application/x-www-form-urlencoded\r\n" +
                        extra_headers + "content-length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body);
    }
    std::string authorised(const std::string& password) const {
        return "authorization: Basic " + base64("admin:" + password) + "\r\n";
    }
    // Waits for the line to reach the log file, which its writer thread fills a little later.
    std::string log_once_it_holds(std::string_view needle) const {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        std::string text = stderr_text();
        while (text.find(needle) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            text = stderr_text();
        }
        return text;
    }

    int admin_port_ = 0;
};

TEST_F(PracticeAdmin, ProbesFirstRunClaimAndSignIn) {
    start_with_admin();

    auto head = exchange("HEAD /healthz HTTP/1.1\r\nhost: " + host() + "\r\n\r\n");
    EXPECT_EQ(head.status, 200);
    EXPECT_THAT(head.head, HasSubstr("content-length: 3\r\n"));
    EXPECT_EQ(head.body, "");

    auto ready = exchange("GET /readyz HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ready.status, 503);
    EXPECT_EQ(ready.body, "no speech runtime was loaded\n");

    auto metrics = exchange("GET /metrics HTTP/1.1\r\n\r\n");
    ASSERT_EQ(metrics.status, 200);
    std::ofstream(dir_.path() / "metrics.txt") << metrics.body;
    auto check = run_command("promtool check metrics < " + (dir_.path() / "metrics.txt").string());
    EXPECT_EQ(check.status, 0) << check.output;

    // The first run: the code file is made, and its path (never the code) is in the log.
    auto warned = log_once_it_holds("nobody administers this server yet");
    const auto code_file = data_dir() / "admin-setup-code";
    ASSERT_TRUE(std::filesystem::exists(code_file));
    std::string code;
    std::ifstream(code_file) >> code;
    ASSERT_EQ(code.size(), 32u);
    EXPECT_THAT(warned, HasSubstr("code_file=" + code_file.string()));
    EXPECT_THAT(warned, HasSubstr("http://" + host() + "/admin"));
    EXPECT_THAT(warned, Not(HasSubstr(code)));

    auto page = exchange("GET /admin HTTP/1.1\r\n\r\n");
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("Nobody administers this server yet"));
    EXPECT_THAT(page.body, HasSubstr(code_file.string()));
    auto setup_required =
        exchange("GET /admin/api/overview HTTP/1.1\r\naccept: application/json\r\n\r\n");
    EXPECT_EQ(setup_required.status, 409);
    EXPECT_THAT(setup_required.body, HasSubstr("\"setup_required\": true"));
    auto redirected = exchange("GET /admin/api/overview HTTP/1.1\r\n\r\n");
    EXPECT_EQ(redirected.status, 303);
    EXPECT_THAT(redirected.head, HasSubstr("location: /admin\r\n"));

    const std::string good = std::string("password=") + kPassword + "&confirm=" + kPassword;
    auto cross_site = post_form("/admin/api/setup", good + "&code=" + code,
                                "sec-fetch-site: cross-site\r\naccept: application/json\r\n");
    EXPECT_EQ(cross_site.status, 403);
    auto no_origin = exchange("POST /admin/api/setup HTTP/1.1\r\nhost: " + host() +
                              "\r\ncontent-type: application/x-www-form-urlencoded\r\n"
                              "content-length: " +
                              std::to_string(good.size() + 6 + code.size()) + "\r\n\r\n" + good +
                              "&code=" + code);
    EXPECT_EQ(no_origin.status, 403) << "a change needs to show where it comes from";
    auto without_code = post_form("/admin/api/setup", good, "accept: application/json\r\n");
    EXPECT_EQ(without_code.status, 400);
    EXPECT_THAT(without_code.body, HasSubstr("the form was incomplete"));
    auto wrong_code = post_form("/admin/api/setup", good + "&code=0123456789abcdef0123456789abcdef",
                                "accept: application/json\r\n");
    EXPECT_EQ(wrong_code.status, 403);
    EXPECT_THAT(wrong_code.body, HasSubstr("that is not this server's setup code"));
    auto short_password = post_form("/admin/api/setup", "password=short&confirm=short&code=" + code,
                                    "accept: application/json\r\n");
    EXPECT_EQ(short_password.status, 400);
    EXPECT_THAT(short_password.body,
                HasSubstr("an administrator password has to be at least 12 characters long"));
    EXPECT_TRUE(std::filesystem::exists(code_file)) << "nothing was claimed yet";

    auto claimed = post_form("/admin/api/setup", good + "&code=" + code);
    EXPECT_EQ(claimed.status, 200);
    EXPECT_EQ(claimed.body, "{\"claimed\":true}\n");
    EXPECT_FALSE(std::filesystem::exists(code_file));

    auto challenged = exchange("GET /admin HTTP/1.1\r\n\r\n");
    EXPECT_EQ(challenged.status, 401);
    EXPECT_THAT(challenged.head,
                HasSubstr("www-authenticate: Basic realm=\"Velmarin\", charset=\"UTF-8\"\r\n"));
    auto signed_in = exchange("GET /admin/no-such-page HTTP/1.1\r\naccept: application/json\r\n" +
                              authorised(kPassword) + "\r\n");
    EXPECT_EQ(signed_in.status, 404) << "past the sign-in, to the routes";
    EXPECT_EQ(signed_in.body, "{\n  \"error\": \"no such admin endpoint\"\n}\n");

    for (int attempt = 0; attempt < 3; ++attempt) {
        auto refused = exchange("GET /admin HTTP/1.1\r\n" +
                                authorised("not the password " + std::to_string(attempt)) + "\r\n");
        EXPECT_EQ(refused.status, 401);
    }
    auto logged = log_once_it_holds("somebody offered the wrong administrator password");
    std::this_thread::sleep_for(500ms);
    logged = stderr_text();
    EXPECT_EQ(count_of(logged, "somebody offered the wrong administrator password"), 1u);
    EXPECT_THAT(logged, Not(HasSubstr(kPassword)));
    EXPECT_THAT(logged, Not(HasSubstr(code)));

    auto probe = run_command(ServerProcess::executable().string() + " --healthcheck " + host());
    EXPECT_EQ(probe.status, 0) << probe.output;

    stop();
}

TEST_F(PracticeAdmin, ARestartWithAPasswordLeavesNoSetupCode) {
    start_with_admin();
    const auto code_file = data_dir() / "admin-setup-code";
    log_once_it_holds("nobody administers this server yet");
    ASSERT_TRUE(std::filesystem::exists(code_file)) << stderr_text();
    stop();
    // As --set-admin-password at the server's terminal would.
    infra::AdminPasswordStore password(open_store(), std::make_shared<app::SystemClock>());
    ASSERT_TRUE(password.set(kPassword));
    start_with_admin();
    auto told = log_once_it_holds("the administrator's page");
    EXPECT_THAT(told, HasSubstr("admin=http://" + host() + "/admin"));
    EXPECT_FALSE(std::filesystem::exists(code_file));
    stop();
}

}  // namespace
}  // namespace velmarin::e2e
