/*
 * Prepares a data directory as root, starts the server on it as an unprivileged user with a capped
 * number of tasks, and makes the calls the tests judge it by. SetUp runs the steps in a fixed
 * order, because later ones use what earlier ones leave: stored password and deployment,
 * ownership, server start, ports, enrolment. The client calls then read the port, deployment and
 * credentials kept in the fixture, open a new channel apiece, and return the gRPC status for the
 * test to judge instead of asserting on it.
 */
#include "task_limited.hpp"

#include <grpcpp/create_channel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>

#include "admin_support.hpp"
#include "app/port/clock.hpp"
#include "grpc/health/v1/health.grpc.pb.h"
#include "infra/identity/admin_password.hpp"
#include "infra/store/store.hpp"
#include "practice_support.hpp"
#include "velmarin/v1/catalog.grpc.pb.h"
#include "velmarin/v1/session.grpc.pb.h"

namespace velmarin::e2e {

namespace fs = std::filesystem;

namespace {

// The iterator yields what lies under `top` but not `top` itself, hence the separate chown. lchown
// changes a symbolic link itself, never the file it points to.
void give_to_test_user(const fs::path& top) {
    ASSERT_EQ(::chown(top.c_str(), test_user(), test_user()), 0);
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), test_user(), test_user()), 0);
    }
}

// gRPC deadlines are points in time, not durations, so this is worked out anew for each call. A
// server too starved to answer then yields DEADLINE_EXCEEDED after 20 s instead of hanging the
// test.
std::chrono::system_clock::time_point call_deadline() {
    return std::chrono::system_clock::now() + std::chrono::seconds(20);
}

}  // namespace

// Ids run from 200000 to 299999: process 123456 gets 223456. Within one process the answer stays
// the same, so the files' owner and the server's user agree.
uid_t test_user() {
    return uid_t(200'000 + ::getpid() % 100'000);
}

// Order matters: prlimit sets the soft and hard limits while still root, and setpriv, which
// inherits them, then drops to the user and runs the command appended after these words.
std::vector<std::string> as_limited_user() {
    const auto id = std::to_string(test_user());
    return {"/usr/bin/prlimit",
            "--nproc=" + std::to_string(kTaskLimit) + ":" + std::to_string(kTaskLimit),
            "/usr/bin/setpriv",
            "--reuid=" + id,
            "--regid=" + id,
            "--clear-groups"};
}

// Gives -1 when the status text has no Threads line. The text is kept in a local because the match
// holds iterators into it.
int threads_of(pid_t pid) {
    const auto status = read_file("/proc/" + std::to_string(pid) + "/status");
    std::smatch found;
    return std::regex_search(status, found, std::regex("Threads:\\s+(\\d+)")) ? std::stoi(found[1])
                                                                              : -1;
}

// The search resumes one character after each hit, so overlapping hits count: "aa" occurs twice in
// "aaa".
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

void TaskLimited::SetUp() {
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
    auto deployment = infra::Deployment::load_or_create(**store, std::chrono::system_clock::now());
    ASSERT_TRUE(deployment);
    deployment_ = *deployment;
    store->reset();
    fs::create_directories(data() / "models");
    // Ownership passes over only after the last file is made here, or the server would meet files
    // still owned by root. Mode 0711 below lets its user pass through the outer directory without
    // listing it.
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
    // Both listeners are asked for port 0, so the system picks the ports and they are known only
    // once the server reports them.
    port_ = ready->port;
    const auto admin = admin_port_in(stderr_file());
    ASSERT_TRUE(admin) << read_file(stderr_file());
    admin_port_ = *admin;
    enrol();
}

std::vector<std::string> TaskLimited::arguments() const {
    std::vector<std::string> given{
        "--data-dir", data().string(), "--model-dir", (data() / "models").string(),
        "--admin",    "127.0.0.1:0",   "--bind",      "127.0.0.1:0"};
    if (!tls()) {
        given.push_back("--insecure-no-tls");
    }
    return given;
}

std::shared_ptr<grpc::Channel> TaskLimited::fresh_channel() const {
    return own_connection(port_, tls() ? deployment_.get() : nullptr);
}

std::function<std::shared_ptr<grpc::Channel>()> TaskLimited::connect_from(int addresses) {
    const auto first = addresses_.size();
    for (int i = 0; i < addresses; ++i) {
        addresses_.push_back(std::make_unique<velmarin::testing::FromAddress>(
            port_, "127.0.4." + std::to_string(addresses_.size() + 1)));
    }
    // Shared, so that copies of the returned function continue one rotation. With `first` 3 and 2
    // addresses, the indexes go 3, 4, 3, 4. The function uses the fixture and must not outlive it.
    auto next = std::make_shared<std::size_t>(0);
    return [this, first, addresses, next] {
        const auto& from = addresses_[first + (*next)++ % std::size_t(addresses)];
        return own_connection(from->port(), tls() ? deployment_.get() : nullptr);
    };
}

void TaskLimited::enrol() {
    SignedInWorkstation workstation;
    ASSERT_NO_FATAL_FAILURE(enrol_and_sign_in(fresh_channel(), *deployment_, workstation));
    device_id_ = workstation.device_id;
    device_secret_ = workstation.device_secret;
    token_ = workstation.token;
}

grpc::Status TaskLimited::authenticate() const {
    auto session = v1::Session::NewStub(fresh_channel());
    grpc::ClientContext context;
    context.set_deadline(call_deadline());
    v1::AuthenticateRequest request;
    request.set_device_id(device_id_);
    request.set_device_secret(device_secret_);
    v1::AuthenticateResponse response;
    return session->Authenticate(&context, request, &response);
}

grpc::Status TaskLimited::server_info() const {
    auto catalog = v1::Catalog::NewStub(fresh_channel());
    grpc::ClientContext context;
    context.AddMetadata("authorization", "Bearer " + token_);
    context.set_deadline(call_deadline());
    v1::ServerInfo info;
    return catalog->GetServerInfo(&context, {}, &info);
}

grpc::Status TaskLimited::list_models() const {
    auto catalog = v1::Catalog::NewStub(fresh_channel());
    grpc::ClientContext context;
    context.AddMetadata("authorization", "Bearer " + token_);
    context.set_deadline(call_deadline());
    v1::ListModelsResponse models;
    return catalog->ListModels(&context, {}, &models);
}

grpc::Status TaskLimited::health_check() const {
    auto health = grpc::health::v1::Health::NewStub(fresh_channel());
    grpc::ClientContext context;
    context.set_deadline(call_deadline());
    grpc::health::v1::HealthCheckResponse response;
    return health->Check(&context, grpc::health::v1::HealthCheckRequest(), &response);
}

// The space before the name keeps "threads" from matching inside "max_threads=8". The first match
// wins, and `name` is read as part of a regular expression.
int TaskLimited::logged_figure(const std::string& name) const {
    std::smatch found;
    const auto text = read_file(stderr_file());
    return std::regex_search(text, found, std::regex(" " + name + "=(\\d+)")) ? std::stoi(found[1])
                                                                              : -1;
}

}  // namespace velmarin::e2e
