// Strangers on the practice's network holding every stream the services take without a token, from
// three addresses of one /64: a workstation from another address still signs in and has its
// Watch, the heaviest stranger giving way; on a channel carrying its token, its Watch is its own.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "app/port/clock.hpp"
#include "grpc/health/v1/health.grpc.pb.h"
#include "infra/identity/admin_password.hpp"
#include "infra/store/store.hpp"
#include "raw_h2.hpp"
#include "services/transport.hpp"
#include "testing/support/wait.hpp"
#include "tests/e2e/practice_support.hpp"
#include "velmarin/v1/catalog.grpc.pb.h"
#include "velmarin/v1/session.grpc.pb.h"

namespace velmarin::e2e {
namespace {

namespace fs = std::filesystem;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using velmarin::testing::RawH2;
using velmarin::testing::wait_until;

constexpr const char* kServer = "fd00:0:0:ff::1";
// The strangers' /64, three addresses of it.
const std::vector<std::string> kStrangers{"fd00:0:0:1::1", "fd00:0:0:1::2", "fd00:0:0:1::3"};
// What the gate lets one connection hold: each stranger address holds its share on two.
constexpr int kConnectionsEach = 2;

// Whether this process runs in a network namespace other than its parent's: one made for it.
bool in_own_namespace() {
    std::error_code failed;
    const auto own = fs::read_symlink("/proc/self/ns/net", failed);
    const auto parent =
        fs::read_symlink("/proc/" + std::to_string(::getppid()) + "/ns/net", failed);
    return !failed && own != parent;
}

class TokenFreeShare : public ::testing::Test {
  protected:
    void SetUp() override {
        // The addresses go on the loopback of a namespace made for this test only.
        if (!in_own_namespace()) {
            GTEST_SKIP() << "runs only in a network namespace of its own (testing/netns/in_netns)";
        }
        for (const auto& address :
             std::vector<std::string>{kServer, kStrangers[0], kStrangers[1], kStrangers[2]}) {
            const auto command = "ip -6 addr add " + address + "/128 dev lo nodad";
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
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
        server_.emplace(
            std::vector<std::string>{"--data-dir", data().string(), "--model-dir",
                                     (data() / "models").string(), "--admin", "", "--bind",
                                     "[" + std::string(kServer) + "]:0", "--insecure-no-tls"},
            std::map<std::string, std::string>{
                {"VELMARIN_DB_KEY", kDatabaseKey}, {"HOME", data().string()}, {"NO_COLOR", "1"}},
            stderr_file());
        const auto line = server_->read_line(std::chrono::seconds(60));
        ASSERT_TRUE(line) << read_file(stderr_file());
        const auto ready = parse_readiness(*line);
        ASSERT_TRUE(ready) << *line;
        port_ = ready->port;
    }

    fs::path data() const { return dir_.path() / "data"; }
    fs::path stderr_file() const { return dir_.path() / "stderr.txt"; }
    // A channel of its own connection, from the server's own address (another /64).
    std::shared_ptr<grpc::Channel> channel() const {
        grpc::ChannelArguments arguments;
        arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        return grpc::CreateCustomChannel(
            "ipv6:[" + std::string(kServer) + "]:" + std::to_string(port_),
            grpc::InsecureChannelCredentials(), arguments);
    }
    int logged_figure(const std::string& name) const {
        std::smatch found;
        const auto text = read_file(stderr_file());
        return std::regex_search(text, found, std::regex(" " + name + "=(\\d+)"))
                   ? std::stoi(found[1])
                   : -1;
    }

    // Whole Watch requests without a token from the strangers, `streams` of them shared out over
    // their connections; each has said SERVING, none has ended.
    std::vector<std::unique_ptr<RawH2>> strangers_watching(int streams) const {
        std::vector<std::unique_ptr<RawH2>> strangers;
        for (const auto& source : kStrangers) {
            for (int i = 0; i < kConnectionsEach; ++i) {
                strangers.push_back(std::make_unique<RawH2>(
                    port_, RawH2::Options{.source = source, .server = kServer}));
            }
        }
        for (int watch = 0; watch < streams; ++watch) {
            auto& connection = *strangers[std::size_t(watch) % strangers.size()];
            const auto stream = std::uint32_t(2 * (watch / int(strangers.size())) + 1);
            EXPECT_TRUE(connection.send(RawH2::call(stream, "/grpc.health.v1.Health/Watch")));
        }
        EXPECT_TRUE(wait_until([&] {
            return watches_of(strangers).first == std::uint64_t(streams);
        })) << watches_of(strangers).first
            << " of " << streams;
        EXPECT_EQ(watches_of(strangers).second, 0u);
        return strangers;
    }
    // The strangers' Watches that have said SERVING, and those that ended.
    static std::pair<std::uint64_t, std::uint64_t> watches_of(
        std::vector<std::unique_ptr<RawH2>>& strangers) {
        std::uint64_t watching = 0;
        std::uint64_t ended = 0;
        for (auto& connection : strangers) {
            connection->drain();
            watching += connection->data_frames();
            ended += connection->ended();
        }
        return {watching, ended};
    }

    TempDir dir_;
    std::shared_ptr<infra::Deployment> deployment_;
    std::optional<ServerProcess> server_;
    int port_ = 0;
};

TEST_F(TokenFreeShare, AWorkstationWithoutItsTokenIsServedBesideStrangersHoldingEveryStream) {
    SignedInWorkstation workstation;
    ASSERT_NO_FATAL_FAILURE(enrol_and_sign_in(channel(), *deployment_, workstation));
    const int streams = logged_figure("token_free_streams");
    ASSERT_GT(streams, 0) << read_file(stderr_file());
    ASSERT_LE(streams, int(kStrangers.size()) * kConnectionsEach * services::kStreamsPerConnection);

    auto strangers = strangers_watching(streams);
    const auto answered = [&] { return watches_of(strangers); };

    // The workstation, from another address and without its token yet: its token, then a Watch.
    auto session = v1::Session::NewStub(channel());
    grpc::ClientContext signing_in;
    signing_in.set_deadline(std::chrono::system_clock::now() + velmarin::testing::kEventLimit);
    v1::AuthenticateRequest authenticate;
    authenticate.set_device_id(workstation.device_id);
    authenticate.set_device_secret(workstation.device_secret);
    v1::AuthenticateResponse signed_in;
    const auto status = session->Authenticate(&signing_in, authenticate, &signed_in);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_FALSE(signed_in.access_token().empty());

    // Its Watch takes the place of a stranger's once that one has had its turn, a moment after it
    // came; until then it is refused as the last to come, and asks again.
    auto health = grpc::health::v1::Health::NewStub(channel());
    std::unique_ptr<grpc::ClientContext> watching;
    std::unique_ptr<grpc::ClientReader<HealthCheckResponse>> reader;
    HealthCheckResponse first;
    ASSERT_TRUE(wait_until(
        [&] {
            watching = std::make_unique<grpc::ClientContext>();
            watching->set_deadline(std::chrono::system_clock::now() +
                                   velmarin::testing::kEventLimit);
            reader = health->Watch(watching.get(), HealthCheckRequest());
            if (reader->Read(&first)) {
                return true;
            }
            const auto refused = reader->Finish();
            EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
            return false;
        },
        velmarin::testing::kEventLimit, std::chrono::milliseconds(100)));
    EXPECT_EQ(first.status(), HealthCheckResponse::SERVING);
    // One stranger's Watch gave way to it, and only one.
    EXPECT_TRUE(wait_until([&] { return answered().second == 1; })) << answered().second;
    watching->TryCancel();
    reader->Finish();
}

// A stock workstation's channel carries its token on its calls and none on its health Watch: on
// that channel the Watch is the workstation's, served at once beside strangers holding every
// stream without a token, and no stranger's Watch gives way to it.
TEST_F(TokenFreeShare, AWatchWithoutATokenOnAWorkstationsChannelIsTheWorkstations) {
    SignedInWorkstation workstation;
    ASSERT_NO_FATAL_FAILURE(enrol_and_sign_in(channel(), *deployment_, workstation));
    const int streams = logged_figure("token_free_streams");
    ASSERT_GT(streams, 0) << read_file(stderr_file());
    auto strangers = strangers_watching(streams);

    // Its token stands on its channel once a call has carried it there.
    const auto own = channel();
    grpc::ClientContext listing;
    listing.set_deadline(std::chrono::system_clock::now() + velmarin::testing::kEventLimit);
    listing.AddMetadata("authorization", "Bearer " + workstation.token);
    v1::ListModelsResponse models;
    const auto listed = v1::Catalog::NewStub(own)->ListModels(&listing, {}, &models);
    ASSERT_TRUE(listed.ok()) << listed.error_message();

    grpc::ClientContext watching;
    watching.set_deadline(std::chrono::system_clock::now() + velmarin::testing::kEventLimit);
    auto reader = grpc::health::v1::Health::NewStub(own)->Watch(&watching, HealthCheckRequest());
    HealthCheckResponse first;
    ASSERT_TRUE(reader->Read(&first)) << reader->Finish().error_message();
    EXPECT_EQ(first.status(), HealthCheckResponse::SERVING);
    // A stranger's Watch that gave way would have ended by the time this one was served; a
    // moment is left for its end to arrive.
    EXPECT_FALSE(
        wait_until([&] { return watches_of(strangers).second > 0; }, std::chrono::seconds(1)))
        << watches_of(strangers).second << " of the strangers' Watches ended";
    watching.TryCancel();
    reader->Finish();
}

}  // namespace
}  // namespace velmarin::e2e
