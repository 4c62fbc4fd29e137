#include <fcntl.h>
#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "admin_support.hpp"
#include "app/port/clock.hpp"
#include "grpc/health/v1/health.grpc.pb.h"
#include "infra/identity/admin_password.hpp"
#include "infra/identity/deployment.hpp"
#include "infra/store/store.hpp"
#include "practice_support.hpp"
#include "server_process.hpp"
#include "velmarin/v1/catalog.grpc.pb.h"
#include "velmarin/v1/session.grpc.pb.h"

extern char** environ;

namespace velmarin::e2e {
namespace {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

namespace fs = std::filesystem;

constexpr int kTaskLimit = 400;

// A user of this test's own: RLIMIT_NPROC counts every task of a user, so tests of other areas
// running as nobody meanwhile would count against this one's limit.
uid_t test_user() {
    return uid_t(200'000 + ::getpid() % 100'000);
}

std::vector<std::string> as_limited_user() {
    const auto id = std::to_string(test_user());
    return {"/usr/bin/prlimit",
            "--nproc=" + std::to_string(kTaskLimit) + ":" + std::to_string(kTaskLimit),
            "/usr/bin/setpriv",
            "--reuid=" + id,
            "--regid=" + id,
            "--clear-groups"};
}

void give_to_test_user(const fs::path& top) {
    ASSERT_EQ(::chown(top.c_str(), test_user(), test_user()), 0);
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), test_user(), test_user()), 0);
    }
}

int threads_of(pid_t pid) {
    const auto status = read_file("/proc/" + std::to_string(pid) + "/status");
    std::smatch found;
    return std::regex_search(status, found, std::regex("Threads:\\s+(\\d+)")) ? std::stoi(found[1])
                                                                              : -1;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

int healthz(int admin_port) {
    return parse_answer(
               http_exchange(admin_port,
                             "GET /healthz HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n",
                             std::chrono::seconds(10)))
        .status;
}

// Health watches held open by one client, spread over several connections, all on one completion
// queue so that the client needs no thread per watch.
class WatchFlood {
  public:
    // `connect` makes a channel of its own connection.
    WatchFlood(const std::function<std::shared_ptr<grpc::Channel>()>& connect, int watches,
               int connections) {
        std::vector<std::unique_ptr<grpc::health::v1::Health::Stub>> stubs;
        for (int i = 0; i < connections; ++i) {
            stubs.push_back(grpc::health::v1::Health::NewStub(connect()));
        }
        for (int i = 0; i < watches; ++i) {
            auto watch = std::make_unique<Watch>();
            watch->reader = stubs[std::size_t(i % connections)]->PrepareAsyncWatch(
                &watch->context, HealthCheckRequest(), &queue_);
            watch->reader->StartCall(watch.get());
            watches_.push_back(std::move(watch));
        }
        stubs_ = std::move(stubs);
    }
    ~WatchFlood() {
        close_all();
        queue_.Shutdown();
        void* tag = nullptr;
        bool ok = false;
        while (queue_.Next(&tag, &ok)) {
        }
    }

    // Waits until every watch is open or has ended; false when time ran out first.
    bool settle(std::chrono::seconds limit) {
        return pump(limit, [this] {
            for (const auto& watch : watches_) {
                if (watch->state != State::Open && watch->state != State::Ended) {
                    return false;
                }
            }
            return true;
        });
    }
    // Cancels every watch still open and waits for their ends.
    bool close_all() {
        for (const auto& watch : watches_) {
            if (watch->state != State::Ended) {
                watch->context.TryCancel();
            }
        }
        return pump(std::chrono::seconds(60), [this] {
            for (const auto& watch : watches_) {
                if (watch->state != State::Ended) {
                    return false;
                }
            }
            return true;
        });
    }

    int open() const {
        int count = 0;
        for (const auto& watch : watches_) {
            count += watch->state == State::Open ? 1 : 0;
        }
        return count;
    }
    std::vector<grpc::Status> ended() const {
        std::vector<grpc::Status> statuses;
        for (const auto& watch : watches_) {
            if (watch->state == State::Ended) {
                statuses.push_back(watch->status);
            }
        }
        return statuses;
    }

  private:
    enum class State { Starting, Reading, Open, Finishing, Ended };
    struct Watch {
        grpc::ClientContext context;
        std::unique_ptr<grpc::ClientAsyncReader<HealthCheckResponse>> reader;
        HealthCheckResponse response;
        grpc::Status status;
        State state = State::Starting;
    };

    void advance(Watch& watch, bool ok) {
        switch (watch.state) {
            case State::Starting:
            case State::Reading:
            case State::Open:
                if (ok) {
                    // The first status makes the watch open; a later one only reads on.
                    watch.state = watch.state == State::Starting ? State::Reading : State::Open;
                    watch.reader->Read(&watch.response, &watch);
                } else {
                    watch.state = State::Finishing;
                    watch.reader->Finish(&watch.status, &watch);
                }
                break;
            case State::Finishing:
                watch.state = State::Ended;
                break;
            case State::Ended:
                break;
        }
    }

    template <typename Done>
    bool pump(std::chrono::seconds limit, Done done) {
        const auto deadline = std::chrono::system_clock::now() + limit;
        while (!done()) {
            void* tag = nullptr;
            bool ok = false;
            const auto next = queue_.AsyncNext(&tag, &ok, deadline);
            if (next != grpc::CompletionQueue::GOT_EVENT) {
                return false;
            }
            advance(*static_cast<Watch*>(tag), ok);
        }
        return true;
    }

    grpc::CompletionQueue queue_;
    std::vector<std::unique_ptr<grpc::health::v1::Health::Stub>> stubs_;
    std::vector<std::unique_ptr<Watch>> watches_;
};

// Takes every task the test user may still start, as another program of that user would, until
// it is killed: the server can then start no thread at all.
class TaskHog {
  public:
    TaskHog() {
        static constexpr const char* kScript =
            "import threading\n"
            "threading.stack_size(65536)\n"
            "hold = threading.Event()\n"
            "held = 0\n"
            "try:\n"
            "    while True:\n"
            "        threading.Thread(target=hold.wait, daemon=True).start()\n"
            "        held += 1\n"
            "except RuntimeError:\n"
            "    pass\n"
            "print(held, flush=True)\n"
            "hold.wait()\n";
        auto argv = as_limited_user();
        argv.insert(argv.end(), {"/usr/bin/python3", "-c", kScript});
        std::vector<char*> args;
        for (auto& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string line;
        char c = 0;
        while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        ::close(out[0]);
        held_ = line.empty() ? 0 : std::stoi(line);
    }
    ~TaskHog() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    TaskHog(const TaskHog&) = delete;
    TaskHog& operator=(const TaskHog&) = delete;

    int held() const { return held_; }

  private:
    pid_t pid_ = -1;
    int held_ = 0;
};

// A practice server, over TLS or in the clear as the parameter says, started as a user of its own
// under a task limit of 400, with an admin address and an enrolled workstation.
class TaskLimited : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "a task limit binds only a user other than root, and only root may "
                            "start the server as another user";
        }
        if (!fs::exists("/usr/bin/prlimit") || !fs::exists("/usr/bin/setpriv")) {
            GTEST_SKIP() << "prlimit and setpriv (util-linux) are needed to limit the server";
        }
        auto store = infra::open_store(data(), kDatabaseKey);
        ASSERT_TRUE(store) << to_string(store.error());
        infra::AdminPasswordStore password(*store, std::make_shared<app::SystemClock>());
        ASSERT_TRUE(password.set("a long enough password"));
        auto deployment =
            infra::Deployment::load_or_create(**store, std::chrono::system_clock::now());
        ASSERT_TRUE(deployment);
        deployment_ = *deployment;
        store->reset();
        fs::create_directories(data() / "models");
        give_to_test_user(data());
        ::chmod(dir_.path().c_str(), 0711);

        server_.emplace(
            arguments(),
            std::map<std::string, std::string>{
                {"VELMARIN_DB_KEY", kDatabaseKey}, {"HOME", data().string()}, {"NO_COLOR", "1"}},
            stderr_file(), std::nullopt, as_limited_user());
        const auto line = server_->read_line(std::chrono::seconds(60));
        ASSERT_TRUE(line) << read_file(stderr_file());
        const auto ready = parse_readiness(*line);
        ASSERT_TRUE(ready) << *line;
        port_ = ready->port;
        const auto admin = admin_port_in(stderr_file());
        ASSERT_TRUE(admin) << read_file(stderr_file());
        admin_port_ = *admin;
        enrol();
    }

    fs::path data() const { return dir_.path() / "data"; }
    fs::path stderr_file() const { return dir_.path() / "stderr.txt"; }

    bool tls() const { return GetParam(); }

    std::vector<std::string> arguments() const {
        std::vector<std::string> given{
            "--data-dir", data().string(), "--model-dir", (data() / "models").string(),
            "--admin",    "127.0.0.1:0",   "--bind",      "127.0.0.1:0"};
        if (!tls()) {
            given.push_back("--insecure-no-tls");
        }
        return given;
    }

    // A channel of its own connection, trusting the deployment's authority over TLS.
    std::shared_ptr<grpc::Channel> fresh_channel() const {
        grpc::ChannelArguments arguments;
        arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        const auto target = "127.0.0.1:" + std::to_string(port_);
        if (!tls()) {
            return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), arguments);
        }
        arguments.SetSslTargetNameOverride("localhost");
        grpc::SslCredentialsOptions options;
        options.pem_root_certs = deployment_->ca_certificate();
        return grpc::CreateCustomChannel(target, grpc::SslCredentials(options), arguments);
    }

    std::function<std::shared_ptr<grpc::Channel>()> connect() const {
        return [this] { return fresh_channel(); };
    }

    void enrol() {
        auto session = v1::Session::NewStub(fresh_channel());
        grpc::ClientContext enrolling;
        v1::EnrollRequest enroll;
        enroll.set_enrolment_code(deployment_->enrolment_code());
        enroll.set_hwid("hw-reception");
        v1::EnrollResponse enrolled;
        auto status = session->Enroll(&enrolling, enroll, &enrolled);
        ASSERT_TRUE(status.ok()) << status.error_message();
        grpc::ClientContext signing_in;
        v1::AuthenticateRequest authenticate;
        authenticate.set_device_id(enrolled.device_id());
        authenticate.set_device_secret(enrolled.device_secret());
        v1::AuthenticateResponse signed_in;
        status = session->Authenticate(&signing_in, authenticate, &signed_in);
        ASSERT_TRUE(status.ok()) << status.error_message();
        token_ = signed_in.access_token();
    }

    // A call that needs the workstation's token, on a connection of its own.
    grpc::Status server_info() const {
        auto catalog = v1::Catalog::NewStub(fresh_channel());
        grpc::ClientContext context;
        context.AddMetadata("authorization", "Bearer " + token_);
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
        v1::ServerInfo info;
        return catalog->GetServerInfo(&context, {}, &info);
    }

    grpc::Status health_check() const {
        auto health = grpc::health::v1::Health::NewStub(fresh_channel());
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
        HealthCheckResponse response;
        return health->Check(&context, HealthCheckRequest(), &response);
    }

    // The figure the server logged for the watches it takes.
    int logged_watch_limit() const {
        std::smatch found;
        const auto text = read_file(stderr_file());
        return std::regex_search(text, found, std::regex("health_watches=(\\d+)"))
                   ? std::stoi(found[1])
                   : -1;
    }

    TempDir dir_;
    std::shared_ptr<infra::Deployment> deployment_;
    std::optional<ServerProcess> server_;
    std::string token_;
    int port_ = 0;
    int admin_port_ = 0;
};

TEST_P(TaskLimited, HealthWatchesBeyondTheLimitAreRefusedAndTheServerKeepsAnswering) {
    const int watch_limit = logged_watch_limit();
    ASSERT_GT(watch_limit, 0) << read_file(stderr_file());
    ASSERT_LE(watch_limit, 100);

    constexpr int kWatches = 450;
    WatchFlood flood(connect(), kWatches, 9);
    ASSERT_TRUE(flood.settle(std::chrono::seconds(120)));
    EXPECT_GT(flood.open(), 0);
    EXPECT_LE(flood.open(), watch_limit);
    const auto refused = flood.ended();
    EXPECT_EQ(int(refused.size()) + flood.open(), kWatches);
    // Refused by the health service once its watches are all taken; while the burst of calls
    // still holds the calls' threads, some are refused by the transport before they reach it.
    const std::string full = "this server already has " + std::to_string(watch_limit) +
                             " health watches open, as many as it takes; use Check, or watch "
                             "again once one has closed";
    int told_full = 0;
    for (const auto& status : refused) {
        EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
        EXPECT_THAT(status.error_message(),
                    testing::AnyOf(testing::Eq(full), testing::Eq("Server Threadpool Exhausted")));
        told_full += status.error_message() == full ? 1 : 0;
    }
    EXPECT_GT(told_full, 0);
    EXPECT_LT(threads_of(server_->pid()), kTaskLimit);

    // While the watches are held, the probes and a workstation are still answered.
    EXPECT_EQ(healthz(admin_port_), 200);
    EXPECT_TRUE(health_check().ok());
    const auto during = server_info();
    EXPECT_TRUE(during.ok()) << during.error_message();

    ASSERT_TRUE(flood.close_all());
    EXPECT_EQ(healthz(admin_port_), 200);
    const auto after = server_info();
    EXPECT_TRUE(after.ok()) << after.error_message();
    // Every watch's place comes back once the server has noticed its client left: watches opened
    // one at a time, each tried again until it is taken, reach the limit.
    std::vector<std::unique_ptr<WatchFlood>> held;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (int(held.size()) < watch_limit && std::chrono::steady_clock::now() < give_up) {
        auto one = std::make_unique<WatchFlood>(connect(), 1, 1);
        if (one->settle(std::chrono::seconds(30)) && one->open() == 1) {
            held.push_back(std::move(one));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    EXPECT_EQ(int(held.size()), watch_limit);
}

TEST_P(TaskLimited, ConnectionsAreTakenWhileNoThreadCanStartAndServedOnceThreadsAreFree) {
    std::optional<TaskHog> hog(std::in_place);
    ASSERT_GT(hog->held(), 0);
    // New connections are taken and their calls answered, at worst refused for want of a thread.
    for (int i = 0; i < 5; ++i) {
        const auto status = health_check();
        EXPECT_NE(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
        EXPECT_NE(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    }
    const auto flood_began = std::chrono::steady_clock::now();
    {
        // Calls at once need threads the server cannot start: they are refused, and the log says
        // so once a minute at most, not once a call.
        WatchFlood flood(connect(), 20, 4);
        ASSERT_TRUE(flood.settle(std::chrono::seconds(60)));
        const auto refused = flood.ended();
        EXPECT_FALSE(refused.empty());
        for (const auto& status : refused) {
            EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
        }
    }
    // The probes are answered by the admin surface's threads kept from its start.
    EXPECT_EQ(healthz(admin_port_), 200);
    const auto flood_minutes = std::chrono::duration_cast<std::chrono::minutes>(
                                   std::chrono::steady_clock::now() - flood_began)
                                   .count();
    const auto log = read_file(stderr_file());
    const auto warnings = count_of(log,
                                   "WARN velmarin_server: gRPC calls were refused because no "
                                   "thread could be started for them");
    EXPECT_GE(warnings, 1u) << log;
    EXPECT_LE(warnings, 1u + std::size_t(flood_minutes)) << log;
    EXPECT_EQ(count_of(log, "Could not create"), 0u) << log;
    hog.reset();
    const auto checked = health_check();
    EXPECT_TRUE(checked.ok()) << checked.error_message();
    const auto info = server_info();
    EXPECT_TRUE(info.ok()) << info.error_message();
    EXPECT_EQ(healthz(admin_port_), 200);
    EXPECT_FALSE(server_->wait_exit(std::chrono::milliseconds(0)).has_value());
}

INSTANTIATE_TEST_SUITE_P(Listeners, TaskLimited, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Tls" : "InTheClear";
                         });

}  // namespace
}  // namespace velmarin::e2e
