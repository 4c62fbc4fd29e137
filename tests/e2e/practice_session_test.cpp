#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <regex>
#include <thread>

#include "app/port/clock.hpp"
#include "infra/identity/deployment.hpp"
#include "infra/store/audit.hpp"
#include "infra/store/devices.hpp"
#include "practice_support.hpp"
#include "server_process.hpp"
#include "testing/support/wait.hpp"
#include "velmarin/v1/catalog.grpc.pb.h"
#include "velmarin/v1/session.grpc.pb.h"

extern char** environ;

namespace velmarin::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kPassword = "a password long enough";

// Runs the server at a pseudo-terminal of its own, types `answers` at its prompts, and gives
// everything the terminal showed and the exit status.
std::pair<std::string, int> at_terminal(const std::vector<std::string>& arguments,
                                        const std::vector<std::string>& answers) {
    // Everything the child needs is made before the fork: it only execs.
    const std::string executable = ServerProcess::executable().string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& a : arguments) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment = {"NO_COLOR=1",
                                            std::string("VELMARIN_DB_KEY=") + kDatabaseKey};
    for (char** e = environ; *e != nullptr; ++e) {
        environment.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : environment) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::execve(executable.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    std::string shown;
    std::size_t answered = 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        pollfd ready{.fd = master, .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, 100) > 0) {
            char buffer[512];
            const ssize_t got = ::read(master, buffer, sizeof buffer);
            if (got <= 0) {
                break;  // the program closed its terminal
            }
            shown.append(buffer, static_cast<std::size_t>(got));
        }
        const std::size_t prompts = [&] {
            std::size_t count = 0;
            for (std::string_view prompt : {"new administrator password: ", "the same again: "}) {
                for (auto at = shown.find(prompt); at != std::string::npos;
                     at = shown.find(prompt, at + 1)) {
                    ++count;
                }
            }
            return count;
        }();
        if (answered < answers.size() && prompts > answered) {
            const std::string line = answers[answered++] + "\n";
            (void)!::write(master, line.data(), line.size());
        }
    }
    int status = 0;
    const bool ended =
        velmarin::testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                      velmarin::testing::kEventLimit, 50ms);
    if (!ended) {
        ::kill(pid, SIGKILL);  // still waiting at a prompt: the test has failed already
        ::waitpid(pid, &status, 0);
    }
    ::close(master);
    return {shown, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

class PracticeSession : public PracticeServerFixture {
  protected:
    std::unique_ptr<v1::Session::Stub> session() {
        return v1::Session::NewStub(tls_channel(identity_->ca_certificate()));
    }

    static void deadline(grpc::ClientContext& context) {
        context.set_deadline(std::chrono::system_clock::now() + 30s);
    }

    grpc::Status enroll(const std::string& code, const std::string& hwid,
                        v1::EnrollResponse& response, const std::string& version = "1.0.0") {
        grpc::ClientContext context;
        deadline(context);
        v1::EnrollRequest request;
        request.set_enrolment_code(code);
        request.set_hwid(hwid);
        request.set_device_name("Reception");
        request.set_user_hint("dr-a");
        request.set_client_version(version);
        return session()->Enroll(&context, request, &response);
    }

    grpc::Status authenticate(const std::string& id, const std::string& secret,
                              v1::AuthenticateResponse& response, const std::string& version = "") {
        grpc::ClientContext context;
        deadline(context);
        v1::AuthenticateRequest request;
        request.set_device_id(id);
        request.set_device_secret(secret);
        request.set_client_version(version);
        return session()->Authenticate(&context, request, &response);
    }

    std::shared_ptr<infra::Deployment> identity_;
};

TEST_F(PracticeSession, AWorkstationEnrolsAndSignsInThroughTheWholeConversation) {
    // The summary of a fresh deployment, and no password without a terminal.
    const auto fresh = run_command(one_shot({"--show-deployment"}), /*with_errors=*/false);
    ASSERT_EQ(fresh.status, 0) << fresh.output;
    const auto without_terminal =
        run_command("setsid -w " + one_shot({"--set-admin-password"}) + " </dev/null");
    EXPECT_NE(without_terminal.status, 0);
    EXPECT_THAT(without_terminal.output,
                HasSubstr("this needs a terminal to type a password into"));

    start();
    identity_ = deployment();
    EXPECT_EQ(fresh.output,
              "deployment      " + identity_->id() +
                  "\nadministrator   not set yet \u2014 open the admin page, or run "
                  "--set-admin-password\nworkstations    0 enrolled\ndata directory  " +
                  data_dir().string() + "\n");

    {
        grpc::ClientContext context;
        deadline(context);
        v1::IntroduceResponse introduced;
        ASSERT_TRUE(session()->Introduce(&context, {}, &introduced).ok());
        EXPECT_EQ(introduced.deployment_id(), identity_->id());
        EXPECT_EQ(introduced.ca_pem(), identity_->ca_certificate());
        EXPECT_EQ(introduced.protocol_major(), 1u);
    }

    std::string typed;
    for (char c : identity_->enrolment_code()) {
        if (c != '-') {
            typed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (typed.size() % 4 == 0) {
            typed += ' ';
        }
    }
    v1::EnrollResponse enrolled;
    {
        const auto status = enroll(typed, "hw-1", enrolled);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
        EXPECT_EQ(status.error_message(),
                  "this server has no administrator yet; ask whoever looks after it to set its "
                  "admin password");
    }

    // The password is set at the terminal while the server runs.
    const auto [shown, status] = at_terminal(
        {"--data-dir", data_dir().string(), "--set-admin-password"}, {kPassword, kPassword});
    EXPECT_EQ(status, 0) << shown;
    EXPECT_THAT(shown, HasSubstr("new administrator password: "));
    EXPECT_THAT(shown, HasSubstr("the same again: "));
    EXPECT_THAT(shown, ::testing::Not(HasSubstr(kPassword)));
    EXPECT_THAT(shown, HasSubstr("the administrator password was set. Nothing prints it and "
                                 "nothing can read it back."));
    EXPECT_THAT(shown, HasSubstr("this deployment is now claimed; workstations can enrol."));

    {
        auto wrong = identity_->enrolment_code();
        wrong[3] = wrong[3] == 'A' ? 'B' : 'A';
        const auto refused = enroll(wrong, "hw-1", enrolled);
        EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAUTHENTICATED);
        EXPECT_EQ(refused.error_message(), "that is not this server's enrolment code");
    }
    ASSERT_TRUE(enroll(typed, "hw-1", enrolled).ok());
    EXPECT_TRUE(std::regex_match(
        enrolled.device_id(),
        std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << enrolled.device_id();
    EXPECT_TRUE(std::regex_match(enrolled.device_secret(), std::regex("[0-9a-f]{64}")));

    v1::AuthenticateResponse signed_in;
    ASSERT_TRUE(authenticate(enrolled.device_id(), enrolled.device_secret(), signed_in).ok());
    EXPECT_EQ(signed_in.expires_in_s(), 900u);
    const auto& token = signed_in.access_token();
    const auto dot = token.find('.');
    const auto verified =
        verify_with_pyjwt(token, identity_->session_signing_key(), identity_->id());
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_EQ(verified.output,
              "{\"typ\":\"JWT\",\"alg\":\"ES256\"}\n[\"sub\", \"aud\", \"exp\", \"iat\"]\ndevice:" +
                  enrolled.device_id() + "\n");
    EXPECT_NE(dot, std::string::npos);
    {
        auto catalog = v1::Catalog::NewStub(tls_channel(identity_->ca_certificate()));
        grpc::ClientContext context;
        deadline(context);
        context.AddMetadata("authorization", "Bearer " + token);
        v1::ListModelsResponse models;
        EXPECT_NE(catalog->ListModels(&context, {}, &models).error_code(),
                  grpc::StatusCode::UNAUTHENTICATED);
    }

    for (const auto& [id, secret] : std::vector<std::pair<std::string, std::string>>{
             {enrolled.device_id(), std::string(64, '0')},
             {"00000000-0000-4000-8000-000000000000", enrolled.device_secret()}}) {
        v1::AuthenticateResponse refused;
        const auto status = authenticate(id, secret, refused);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
        EXPECT_EQ(status.error_message(), "the workstation was not recognised");
    }

    v1::EnrollResponse again;
    ASSERT_TRUE(enroll(typed, "hw-1", again, "1.1.0").ok());
    EXPECT_EQ(again.device_id(), enrolled.device_id());
    EXPECT_NE(again.device_secret(), enrolled.device_secret());
    {
        v1::AuthenticateResponse old;
        EXPECT_EQ(authenticate(enrolled.device_id(), enrolled.device_secret(), old).error_code(),
                  grpc::StatusCode::UNAUTHENTICATED);
        v1::AuthenticateResponse fresh_token;
        ASSERT_TRUE(
            authenticate(again.device_id(), again.device_secret(), fresh_token, "1.2.0").ok());
    }

    const std::string kManage =
        "a workstation may not manage the practice's workstations; use the server's admin page";
    {
        grpc::ClientContext context;
        deadline(context);
        context.AddMetadata("authorization", "Bearer " + token);
        v1::ListDevicesResponse listed;
        const auto status = session()->ListDevices(&context, {}, &listed);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
        EXPECT_EQ(status.error_message(), kManage);
    }
    {
        grpc::ClientContext context;
        deadline(context);
        context.AddMetadata("authorization", "Bearer " + token);
        v1::RevokeRequest request;
        request.set_device_id(enrolled.device_id());
        v1::RevokeResponse revoked;
        const auto status = session()->Revoke(&context, request, &revoked);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
        EXPECT_EQ(status.error_message(), kManage);
    }
    {
        grpc::ClientContext context;
        deadline(context);
        context.AddMetadata("authorization", "Bearer " + token);
        v1::ShutdownResponse response;
        const auto status = session()->Shutdown(&context, {}, &response);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
        EXPECT_EQ(status.error_message(),
                  "only a sidecar may be shut down over the wire; stop a practice server through "
                  "its service manager");
    }
    {
        grpc::ClientContext context;
        deadline(context);
        context.AddMetadata("authorization", "junk");
        v1::ListDevicesResponse listed;
        EXPECT_EQ(session()->ListDevices(&context, {}, &listed).error_code(),
                  grpc::StatusCode::UNAUTHENTICATED);
    }
    stop();

    auto store = open_store();
    auto rows = infra::StoredAudit(store, std::make_shared<app::SystemClock>()).recent(100);
    ASSERT_TRUE(rows);
    std::vector<std::string> kinds;
    for (auto row = rows->rbegin(); row != rows->rend(); ++row) {
        kinds.push_back(row->event);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"enrolment-refused", "enrolled", "secret-rejected",
                                               "re-enrolled"}));
    EXPECT_EQ(rows->back().detail,
              "this server has no administrator yet; ask whoever looks after it to set its admin "
              "password (hwid hw-1)");
    auto device = infra::StoredDevices(store).get(domain::DeviceId(enrolled.device_id()));
    ASSERT_TRUE(device && *device);
    EXPECT_EQ((*device)->client_version, "1.2.0");
    auto matches = infra::StoredDevices(store).check_secret(domain::DeviceId(again.device_id()),
                                                            again.device_secret());
    EXPECT_TRUE(matches && *matches);
    store.reset();

    const auto summary = run_command(one_shot({"--show-deployment"}), /*with_errors=*/false);
    EXPECT_THAT(summary.output, HasSubstr("administrator   a password is set\n"));
    EXPECT_THAT(summary.output, HasSubstr("workstations    1 enrolled\n"));
}

TEST_F(PracticeSession, APasswordThatDoesNotMatchOrIsTooShortChangesNothing) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{kPassword, "something else entirely"}, "the two did not match; nothing was changed"},
        {{"eleven char", "eleven char"},
         "an administrator password has to be at least 12 characters long"},
    };
    for (const auto& [answers, error] : cases) {
        const auto [shown, status] =
            at_terminal({"--data-dir", data_dir().string(), "--set-admin-password"}, answers);
        EXPECT_EQ(status, 1);
        EXPECT_THAT(shown, HasSubstr(error));
        EXPECT_FALSE(std::filesystem::exists(data_dir() / "server.db"));
    }
    const auto [shown, status] =
        at_terminal({"--sidecar", "--data-dir", data_dir().string(), "--set-admin-password"}, {});
    EXPECT_EQ(status, 1);
    EXPECT_THAT(shown, HasSubstr("a sidecar has no admin surface and nobody to administer it"));
    EXPECT_THAT(shown, ::testing::Not(HasSubstr("password: ")));
}

}  // namespace
}  // namespace velmarin::e2e
