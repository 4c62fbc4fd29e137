#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "admin_support.hpp"
#include "app/port/clock.hpp"
#include "infra/identity/admin_password.hpp"
#include "origin.hpp"
#include "practice_support.hpp"
#include "server_process.hpp"
#include "testing/support/wait.hpp"
#include "velmarin/v1/session.grpc.pb.h"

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
    void start_with_admin(std::vector<std::string> extra = {},
                          std::map<std::string, std::string> extra_env = {}) {
        std::vector<std::string> arguments{"--data-dir",   data_dir().string(),
                                           "--bind",       "127.0.0.1:0",
                                           "--admin",      "127.0.0.1:0",
                                           "--native-dir", (dir_.path() / "no-runtime").string(),
                                           "--model-dir",  (dir_.path() / "models").string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        auto env = environment();
        env.insert(extra_env.begin(), extra_env.end());
        server_.emplace(arguments, env, dir_.path() / "stderr.txt");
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
    // Waits for the line to reach the log file, which its writer thread fills a little later;
    // a line that never comes fails the test.
    std::string log_once_it_holds(std::string_view needle) const {
        std::string text;
        if (!velmarin::testing::wait_until([&] {
                text = stderr_text();
                return text.find(needle) != std::string::npos;
            })) {
            ADD_FAILURE() << "the log never said \"" << needle << "\":\n" << text;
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
    log_once_it_holds("somebody offered the wrong administrator password");

    auto probe = run_command(ServerProcess::executable().string() + " --healthcheck " + host());
    EXPECT_EQ(probe.status, 0) << probe.output;

    // Only once the server has ended is every line it was going to write in the file, so only
    // then does one line show that the later wrong passwords wrote none.
    stop();
    const auto logged = stderr_text();
    EXPECT_EQ(count_of(logged, "somebody offered the wrong administrator password"), 1u);
    EXPECT_THAT(logged, Not(HasSubstr(kPassword)));
    EXPECT_THAT(logged, Not(HasSubstr(code)));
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

// A script that waits for the readiness line and then reads the code: the file is there by then,
// on every fresh start.
TEST_F(PracticeAdmin, TheSetupCodeIsOnDiskByTheReadinessLine) {
    for (int start = 0; start < 10; ++start) {
        SCOPED_TRACE(start);
        const auto fresh = dir_.path() / ("fresh-" + std::to_string(start));
        std::filesystem::create_directories(fresh);
        ServerProcess server({"--data-dir", fresh.string(), "--bind", "127.0.0.1:0", "--admin",
                              "127.0.0.1:0", "--native-dir", (dir_.path() / "no-runtime").string(),
                              "--model-dir", (dir_.path() / "models").string()},
                             environment(), dir_.path() / "stderr.txt");
        auto line = server.read_line(60s);
        ASSERT_TRUE(line) << stderr_text();
        ASSERT_TRUE(parse_readiness(*line)) << *line;
        EXPECT_TRUE(std::filesystem::exists(fresh / "admin-setup-code"));
        server.signal(SIGTERM);
        EXPECT_EQ(server.wait_exit(30s), 0);
    }
}

// What curl made of one request: the status and the body.
struct CurlAnswer {
    int status = 0;
    std::string body;
};

// A practice server administered by a script with curl, its one model served by a loopback
// origin that goes silent half way, and a workstation enrolled by a stock gRPC client.
class AdminApi : public PracticeAdmin {
  protected:
    // Progress is reported every 4 MiB, so the stall comes after two reports.
    static constexpr std::uint64_t kModelSize = 16 << 20;

    void SetUp() override {
        origin_.serve("/models/slow.bin", {.generated = model_, .stall_after = 10 << 20});
        std::ofstream(catalogue())
            << R"([{"id": "slow", "file_name": "slow.bin", "urls": [")"
            << origin_.url("/models/slow.bin") << R"("], "sha256": ")" << model_.sha256()
            << R"(", "size_bytes": )" << kModelSize << R"(, "kind": 0}])";
        {
            infra::AdminPasswordStore password(open_store(), std::make_shared<app::SystemClock>());
            ASSERT_TRUE(password.set(kPassword));
        }
        start_with_admin({"--insecure-no-tls", "--no-update-check"},
                         {{"VELMARIN_TEST_CATALOGUE", catalogue().string()}});
    }
    void TearDown() override {
        if (server_) {
            stop();
        }
    }
    std::filesystem::path catalogue() const { return dir_.path() / "catalogue.json"; }

    // Enrols a workstation through Session with the deployment's code; answers its id.
    std::string enrol(const std::string& name) {
        auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                           grpc::InsecureChannelCredentials());
        auto session = v1::Session::NewStub(channel);
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 60s);
        v1::EnrollRequest request;
        request.set_enrolment_code(deployment()->enrolment_code());
        request.set_hwid("hw-" + name);
        request.set_device_name(name);
        v1::EnrollResponse enrolled;
        auto status = session->Enroll(&context, request, &enrolled);
        EXPECT_TRUE(status.ok()) << status.error_message();
        return enrolled.device_id();
    }

    CurlAnswer curl(const std::string& method, const std::string& path,
                    const std::string& password = kPassword, const std::string& form = "") {
        const auto body_file = dir_.path() / "curl-body.txt";
        std::string command = "curl -s -S --max-time 60 -o " + body_file.string() +
                              " -w '%{http_code}' -X " + method + " -u 'admin:" + password +
                              "' -H 'Origin: http://" + host() + "'";
        if (!form.empty()) {
            command += " --data '" + form + "'";
        }
        command += " 'http://" + host() + path + "'";
        auto run = run_command(command, /*with_errors=*/false);
        return {.status = std::atoi(run.output.c_str()), .body = read_file(body_file)};
    }
    nlohmann::json overview() {
        auto answer = curl("GET", "/admin/api/overview");
        EXPECT_EQ(answer.status, 200) << answer.body;
        return nlohmann::json::parse(answer.body);
    }
    nlohmann::json model_row(const std::string& id) {
        const auto state = overview();
        for (const auto& row : state["models"]) {
            if (row["id"] == id) {
                return row;
            }
        }
        return nullptr;
    }
    template <typename Check>
    static bool eventually(Check check) {
        return velmarin::testing::wait_until(check, 2 * velmarin::testing::kEventLimit, 100ms);
    }

    testing::GeneratedFile model_{kModelSize, 7};
    testing::Origin origin_;
};

TEST_F(AdminApi, AScriptReadsTheStateAndActsOnIt) {
    const auto id = enrol("Reception");
    auto state = overview();
    ASSERT_EQ(state["devices"].size(), 1u);
    EXPECT_EQ(state["devices"][0]["id"], id);
    EXPECT_EQ(state["devices"][0]["name"], "Reception");
    EXPECT_EQ(state["devices"][0]["status"], "active");
    ASSERT_FALSE(state["history"].empty());
    EXPECT_EQ(state["history"][0]["event"], "enrolled");
    EXPECT_EQ(state["history"][0]["device"], id);

    auto revoked = curl("POST", "/admin/api/devices/" + id + "/revoke");
    EXPECT_EQ(revoked.status, 200);
    EXPECT_EQ(revoked.body, "{\n  \"device\": \"" + id + "\",\n  \"status\": \"revoked\"\n}\n");
    EXPECT_EQ(overview()["devices"][0]["status"], "revoked");

    // An install that stalls half way: a second click is refused and the first one still shows.
    auto started = curl("POST", "/admin/api/models/slow/install");
    EXPECT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(nlohmann::json::parse(started.body)["outcome"], "started");
    ASSERT_FALSE(model_row("slow").is_null()) << overview().dump(2);
    ASSERT_TRUE(eventually([&] {
        auto row = model_row("slow");
        return row.contains("installing") && row["installing"]["downloaded_bytes"] > 0;
    })) << model_row("slow").dump();
    auto again = curl("POST", "/admin/api/models/slow/install");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(nlohmann::json::parse(again.body)["error"], "this model is already being fetched");
    auto row = model_row("slow");
    ASSERT_TRUE(row.contains("installing")) << row.dump();
    EXPECT_EQ(row["installing"]["stage"], "downloading");
    EXPECT_EQ(row["installing"]["total_bytes"], kModelSize);
    auto stopped = curl("POST", "/admin/api/models/slow/cancel");
    EXPECT_EQ(stopped.status, 200);
    EXPECT_EQ(nlohmann::json::parse(stopped.body)["outcome"], "stopped");
    EXPECT_TRUE(eventually([&] { return !model_row("slow").contains("installing"); }))
        << model_row("slow").dump();
    EXPECT_FALSE(model_row("slow").contains("failure")) << "a stop is no failure";

    const auto second = enrol("Surgery");
    auto broken = curl("POST", "/admin/api/pairs/" + second + "/" + id + "/break");
    EXPECT_EQ(broken.status, 200) << broken.body;
    EXPECT_EQ(nlohmann::json::parse(broken.body),
              (nlohmann::json{{"workstations", {second, id}}, {"status", "unpaired"}}));

    for (const auto* check : {"check=on", "check=off"}) {
        auto refused = curl("POST", "/admin/api/settings/update-check", kPassword, check);
        EXPECT_EQ(refused.status, 409);
        EXPECT_EQ(nlohmann::json::parse(refused.body)["error"],
                  "this server was started with --no-update-check");
    }
    auto quiet = curl("POST", "/admin/api/settings/workstation-updates", kPassword, "announce=off");
    EXPECT_EQ(quiet.body, R"({"announce":false})");
    EXPECT_EQ(overview()["announce_to_workstations"], false);

    auto forgotten = curl("POST", "/admin/api/cards/x/forget");
    EXPECT_EQ(forgotten.status, 200);
    EXPECT_EQ(forgotten.body, R"({"card":"x","forget":true})");

    const std::string next = "a different long password";
    auto changed = curl("POST", "/admin/api/password", kPassword,
                        std::string("current=") + kPassword + "&new=" + next + "&confirm=" + next);
    EXPECT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(changed.body, "{\"password\":\"changed\"}\n");
    EXPECT_EQ(curl("GET", "/admin/api/overview").status, 401);
    EXPECT_EQ(curl("GET", "/admin/api/overview", next).status, 200);
    // The change's own line is written after anything the change could have logged.
    EXPECT_THAT(log_once_it_holds("the administrator password was changed from the admin page"),
                Not(HasSubstr(next)));
}

}  // namespace
}  // namespace velmarin::e2e
