#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/port/clock.hpp"
#include "infra/identity/admin_password.hpp"
#include "infra/identity/deployment.hpp"
#include "infra/store/store.hpp"
#include "practice_support.hpp"
#include "raw_h2.hpp"
#include "server_process.hpp"
#include "testing/support/wait.hpp"
#include "velmarin/v1/catalog.grpc.pb.h"
#include "velmarin/v1/session.grpc.pb.h"

namespace velmarin::e2e {
namespace {

using velmarin::testing::RawH2;

constexpr const char* kSidecarToken = "flood-test-sidecar-token";
constexpr const char* kIntroduce = "/velmarin.v1.Session/Introduce";

long status_field(pid_t pid, const std::string& field) {
    const auto status = read_file("/proc/" + std::to_string(pid) + "/status");
    std::smatch found;
    return std::regex_search(status, found, std::regex(field + ":\\s+(\\d+)")) ? std::stol(found[1])
                                                                               : -1;
}

// A server floods are sent to: a practice server over TLS with an enrolled workstation, or a
// sidecar in plain HTTP/2 with its token.
class Flooded : public ::testing::TestWithParam<bool> {
  protected:
    bool practice() const { return GetParam(); }

    void SetUp() override {
        const auto data = dir_.path() / "data";
        std::vector<std::string> arguments{"--data-dir", data.string(), "--bind", "127.0.0.1:0"};
        std::map<std::string, std::string> env{{"NO_COLOR", "1"}};
        if (practice()) {
            auto store = infra::open_store(data, kDatabaseKey);
            ASSERT_TRUE(store) << to_string(store.error());
            // Nothing is enrolled before the server has an administrator.
            infra::AdminPasswordStore password(*store, std::make_shared<app::SystemClock>());
            ASSERT_TRUE(password.set("a long enough password"));
            auto deployment =
                infra::Deployment::load_or_create(**store, std::chrono::system_clock::now());
            ASSERT_TRUE(deployment);
            deployment_ = *deployment;
            store->reset();
            arguments.insert(arguments.end(), {"--admin", ""});
            env["VELMARIN_DB_KEY"] = kDatabaseKey;
        } else {
            arguments.insert(arguments.begin(), "--sidecar");
            env["VELMARIN_SIDECAR_TOKEN"] = kSidecarToken;
        }
        server_.emplace(arguments, env, dir_.path() / "stderr.txt");
        const auto line = server_->read_line(std::chrono::seconds(60));
        ASSERT_TRUE(line) << read_file(dir_.path() / "stderr.txt");
        const auto ready = parse_readiness(*line);
        ASSERT_TRUE(ready) << *line;
        port_ = ready->port;
        if (practice()) {
            enrol();
        } else {
            token_ = kSidecarToken;
        }
    }

    std::shared_ptr<grpc::Channel> channel() const {
        return own_connection(port_, practice() ? deployment_.get() : nullptr);
    }

    void enrol() {
        SignedInWorkstation workstation;
        ASSERT_NO_FATAL_FAILURE(enrol_and_sign_in(channel(), *deployment_, workstation));
        token_ = workstation.token;
    }

    // A call that needs the workstation's token, on a connection of its own.
    grpc::Status server_info() const {
        auto catalog = v1::Catalog::NewStub(channel());
        grpc::ClientContext context;
        context.AddMetadata("authorization", "Bearer " + token_);
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
        v1::ServerInfo info;
        return catalog->GetServerInfo(&context, {}, &info);
    }

    // Sends `batch(n)` for n = 0, 1, ... on a connection of its own until the server closes it
    // or `batches` have gone; whether the server closed it.
    bool flood(const std::function<std::string(std::uint32_t)>& batch, std::uint32_t batches) {
        RawH2 connection(port_, practice());
        for (std::uint32_t n = 0; n < batches; ++n) {
            if (!connection.send(batch(n))) {
                return true;
            }
        }
        return connection.wait_closed(velmarin::testing::kEventLimit);
    }

    TempDir dir_;
    std::shared_ptr<infra::Deployment> deployment_;
    std::optional<ServerProcess> server_;
    int port_ = 0;
    std::string token_;
};

// Each flood is cut off long before it ends, by closing its connection; the server's memory stays
// near its idle figure, and the workstation is served throughout.
TEST_P(Flooded, ResetsAndEndlessHeaderBlocksCloseTheirConnection) {
    ASSERT_TRUE(server_info().ok());
    const long idle_kib = status_field(server_->pid(), "VmRSS");
    const auto resets = [](std::uint32_t n) {
        std::string bytes;
        for (std::uint32_t i = 0; i < 100; ++i) {
            const auto stream = 1 + 2 * (100 * n + i);
            bytes += RawH2::headers(stream, kIntroduce, true) + RawH2::rst_stream(stream);
        }
        return bytes;
    };
    const auto endless = [](std::uint32_t n) {
        return n == 0 ? RawH2::headers(1, kIntroduce, false) : RawH2::continuation(1, 16384);
    };
    // Several connections one after another, as a flood that reconnects: up to 100,000 resets
    // or 64 MiB of one header block each.
    for (int round = 0; round < 5; ++round) {
        EXPECT_TRUE(flood(resets, 1000)) << "resets, round " << round;
        EXPECT_TRUE(flood(endless, 4096)) << "header block, round " << round;
    }
    const auto served = server_info();
    EXPECT_TRUE(served.ok()) << served.error_message();
    // Generous, for a loaded machine: the floods unchecked took gigabytes.
    EXPECT_LT(status_field(server_->pid(), "VmHWM"), idle_kib + 200 * 1024);
    EXPECT_NE(read_file(dir_.path() / "stderr.txt")
                  .find("a client's connection was closed for flooding the server"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(PracticeAndSidecar, Flooded, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Practice" : "Sidecar"; });

}  // namespace
}  // namespace velmarin::e2e
