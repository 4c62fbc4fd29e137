#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "flooded_server.hpp"
#include "grpc/health/v1/health.grpc.pb.h"
#include "practice_support.hpp"
#include "raw_h2.hpp"
#include "server/task_limit.hpp"
#include "server_process.hpp"
#include "velmarin/v1/catalog.grpc.pb.h"
#include "velmarin/v1/session.grpc.pb.h"

// Raw HTTP/2 clients that open streams the server must start calls for, and either end them
// early, make the server end them, or never take their answers; and a practice's workstations
// doing what they usually do, which no bound may meet.
namespace velmarin::e2e {
namespace {

using velmarin::testing::RawH2;

constexpr const char* kSidecarToken = "stream-bounds-sidecar-token";
constexpr const char* kIntroduce = "/velmarin.v1.Session/Introduce";
constexpr const char* kReflection = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";
constexpr const char* kFlooding = "a client's connection was closed for flooding the server";
// Every flood here stops once the server passes this, so an unbounded server cannot take the
// machine's memory.
constexpr long kMostKib = 3L * 1024 * 1024;

// A reflection request for the file that defines the session service: its answer, the
// descriptors with their comments, is many kilobytes.
std::string reflection_request() {
    const std::string symbol = "velmarin.v1.Session";
    return std::string{0x22, char(symbol.size())} + symbol;
}

// A practice server over TLS with an enrolled workstation, or a sidecar in plain HTTP/2 with its
// token.
class StreamBounds : public FloodedServer {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start(kSidecarToken));
        if (practice()) {
            ASSERT_NO_FATAL_FAILURE(enrol_and_sign_in(channel(), *deployment_, workstation_));
        }
        ASSERT_TRUE(workstation_call().ok());
        idle_kib_ = kib("VmRSS");
        idle_threads_ = kib("Threads");
    }

    // The workstation's call on a connection of its own: signing in to a practice server, or a
    // call with its token to a sidecar.
    grpc::Status workstation_call() const {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
        if (practice()) {
            v1::AuthenticateRequest request;
            request.set_device_id(workstation_.device_id);
            request.set_device_secret(workstation_.device_secret);
            v1::AuthenticateResponse response;
            return v1::Session::NewStub(channel())->Authenticate(&context, request, &response);
        }
        context.AddMetadata("authorization", std::string("Bearer ") + kSidecarToken);
        v1::ServerInfo info;
        return v1::Catalog::NewStub(channel())->GetServerInfo(&context, {}, &info);
    }

    // A workstation signing in on a new channel, as the desktop client does: Authenticate, an
    // early Watch without its token, cancelled once answered, then ListModels with the token. The
    // first failure, of any of them.
    grpc::Status sign_in_afresh() const {
        const auto own = channel();
        const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(20);
        std::string token = kSidecarToken;
        if (practice()) {
            grpc::ClientContext context;
            context.set_deadline(deadline);
            v1::AuthenticateRequest request;
            request.set_device_id(workstation_.device_id);
            request.set_device_secret(workstation_.device_secret);
            v1::AuthenticateResponse response;
            if (auto status = v1::Session::NewStub(own)->Authenticate(&context, request, &response);
                !status.ok()) {
                return status;
            }
            token = response.access_token();
        }
        {
            grpc::ClientContext watching;
            watching.set_deadline(deadline);
            auto reader = grpc::health::v1::Health::NewStub(own)->Watch(&watching, {});
            grpc::health::v1::HealthCheckResponse health;
            if (!reader->Read(&health)) {
                return reader->Finish();
            }
            watching.TryCancel();
            (void)reader->Finish();
        }
        grpc::ClientContext context;
        context.set_deadline(deadline);
        context.AddMetadata("authorization", "Bearer " + token);
        v1::ListModelsResponse models;
        return v1::Catalog::NewStub(own)->ListModels(&context, {}, &models);
    }

    long kib(const std::string& field) const { return status_field(server_->pid(), field); }
    bool too_big() const { return kib("VmRSS") > kMostKib; }
    std::string console() const { return read_file(dir_.path() / "stderr.txt"); }

    RawH2::Options client(std::string source = "127.0.0.1") const {
        return RawH2::Options{.tls = practice(), .source = std::move(source)};
    }

    // A connection for a flood; none when the server refused it at once.
    static std::unique_ptr<RawH2> connect(int port, const RawH2::Options& options) {
        try {
            return std::make_unique<RawH2>(port, options);
        } catch (const std::runtime_error&) {
            return nullptr;
        }
    }

    // The workstation's calls (`call`, else workstation_call()) while `flood` runs, then once more
    // after it: how many of them failed, with the last failure's text.
    template <typename Flood>
    std::pair<int, std::string> served_during(Flood flood,
                                              std::function<grpc::Status()> call = {}) {
        if (!call) {
            call = [this] { return workstation_call(); };
        }
        std::atomic<bool> done{false};
        int calls = 0;
        int failed = 0;
        std::string failure;
        std::thread workstation([&] {
            while (!done) {
                const auto status = call();
                ++calls;
                if (!status.ok()) {
                    ++failed;
                    failure = status.error_message();
                }
                peak_threads_ = std::max(peak_threads_, kib("Threads"));
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
        flood();
        done = true;
        workstation.join();
        const auto after = call();
        if (!after.ok()) {
            ++failed;
            failure = after.error_message();
        }
        return {failed, failure + " (of " + std::to_string(calls + 1) + " calls)"};
    }

    // `flood` on eight threads at once, until each returns.
    static void on_eight_threads(const std::function<void()>& flood) {
        std::vector<std::jthread> floods;
        for (int i = 0; i < 8; ++i) {
            floods.emplace_back(flood);
        }
    }

    void expect_bounded() const {
        std::printf("server: idle %ld MiB, peak %ld MiB, now %ld MiB; %ld threads at most\n",
                    idle_kib_ / 1024, kib("VmHWM") / 1024, kib("VmRSS") / 1024, peak_threads_);
        // Generous, for a loaded machine: the floods unchecked took gigabytes.
        EXPECT_LT(kib("VmHWM"), idle_kib_ + 300 * 1024);
        // The server's own bound: gRPC's synchronous server gives every call it matches a thread
        // of its own, up to the main listener's kMostCallThreads (its thread quota), before the
        // handler can refuse the call or see it cancelled; the rest were running before the
        // flood. A flood's HEADERS are matched as fast as the gate passes them, and a reset
        // that lands after that frees no thread until the handler returns: a rapid reset from
        // many addresses, each within its allowance, holds as many threads as the handlers are
        // slow, up to the quota (327 and 459 at their peak on a loaded machine; of 138 in a
        // sample, 95 were the synchronous server's, "grpcpp_sync_ser").
        EXPECT_LE(peak_threads_, idle_threads_ + server::kMostCallThreads);
        EXPECT_NE(console().find(kFlooding), std::string::npos);
    }

    SignedInWorkstation workstation_;
    long idle_kib_ = 0;
    long idle_threads_ = 0;
    long peak_threads_ = 0;
};

// HEADERS for a call and a DATA frame with the PADDED flag, which gRPC resets itself while it
// keeps the connection: two connections from one address, each reconnecting once closed.
class ServerResets : public StreamBounds {
  protected:
    // The flood from `source`, with the workstation calling all along.
    void expect_closed_and_workstation_served(const std::string& source) {
        velmarin::testing::ResetFlood flood;
        const auto [failed, failure] = served_during([&] {
            flood = velmarin::testing::server_resets_flood(port_, client(source), kIntroduce,
                                                           [&] { return too_big(); });
        });
        EXPECT_EQ(flood.unbounded, 0) << "connections that opened 20,000 streams the server reset";
        EXPECT_GE(flood.closed, 2);
        EXPECT_EQ(failed, 0) << failure;
        expect_bounded();
    }
};

TEST_P(ServerResets, CloseTheClient) {
    expect_closed_and_workstation_served("127.0.3.1");
}

// The same flood from the workstation's own address, as any local program reaches a sidecar:
// every call of the workstation comes on a new connection, which has no standing yet, and is
// still served while the flood's connections are closed or wait for their client's tokens.
TEST_P(ServerResets, FromTheWorkstationsOwnAddressLeaveItsNewConnectionsServed) {
    expect_closed_and_workstation_served("127.0.0.1");
}

// Rapid reset from 200 addresses, each kept inside what one client may reset: the listener's
// allowance, shared by all, closes them, and a workstation signing in afresh beside them, its
// early Watch cancelled, is answered every time.
TEST_P(StreamBounds, RapidResetFromManyAddressesIsBoundedForTheListener) {
    std::atomic<int> next{0};
    std::atomic<int> closed{0};
    const auto flood = [&] {
        for (int at = next++; at < 200 && !too_big(); at = next++) {
            auto connection = connect(port_, client("127.0.1." + std::to_string(at + 1)));
            if (!connection) {
                ++closed;
                continue;
            }
            bool cut = false;
            for (std::uint32_t stream = 1; stream < 2 * 90 && !cut; stream += 2) {
                cut = !connection->send(RawH2::headers(stream, kIntroduce, true) +
                                        RawH2::rst_stream(stream));
            }
            if (cut || connection->wait_closed(std::chrono::milliseconds(500))) {
                ++closed;
            }
        }
    };
    const auto [failed, failure] =
        served_during([&] { on_eight_threads(flood); }, [this] { return sign_in_afresh(); });
    // About 1,000 resets go through at once and 100 a second: a dozen addresses' worth, and a
    // few more while the flood lasts.
    EXPECT_GE(closed, 100);
    EXPECT_EQ(failed, 0) << failure;
    expect_bounded();
}

// A client that grants no window at all: its answers could never be sent, and each would hold
// a thread.
TEST_P(StreamBounds, AClientGrantingNoWindowIsRefused) {
    std::atomic<int> served{0};
    const auto flood = [&] {
        auto options = client("127.0.3.1");
        options.initial_window = 0;
        auto connection = connect(port_, options);
        if (!connection) {
            return;
        }
        std::string calls;
        for (std::uint32_t stream = 1; stream < 2 * 100; stream += 2) {
            calls += RawH2::call(stream, kIntroduce);
        }
        if (connection->send(calls) && !connection->wait_closed(std::chrono::seconds(30))) {
            ++served;
        }
    };
    const auto [failed, failure] = served_during([&] { on_eight_threads(flood); });
    EXPECT_EQ(served, 0) << "connections granting no window were kept";
    EXPECT_EQ(failed, 0) << failure;
    expect_bounded();
    EXPECT_NE(console().find("a flow-control window too small for any answer"), std::string::npos);
}

// A client that grants its streams window but stops granting the connection's once its first
// 64 KiB of answers have gone: the next answer waits, and its connection is closed.
TEST_P(StreamBounds, AClientThatStopsGrantingTheConnectionWindowIsClosed) {
    auto options = client();
    options.initial_window = 1 << 20;
    RawH2 connection(port_, options);
    std::uint32_t stream = 1;
    for (std::uint64_t calls = 1; calls < 100; ++calls, stream += 2) {
        ASSERT_TRUE(connection.send(RawH2::call(stream, kReflection, reflection_request())));
        if (!connection.wait_ended(calls, std::chrono::seconds(3))) {
            break;
        }
    }
    ASSERT_GE(connection.received(), 64u * 1024) << "the answers were held back too soon";
    EXPECT_TRUE(connection.wait_closed(std::chrono::seconds(60)));
    EXPECT_NE(console().find("an answer held back by the client's flow-control window"),
              std::string::npos);
    EXPECT_TRUE(workstation_call().ok());
}

// 50 workstations, each its own address and one connection, holding a dozen streams and making
// a few short calls: no bound is met, and no connection closed.
TEST_P(StreamBounds, APracticeOfFiftyWorkstationsMeetsNoBound) {
    std::vector<std::unique_ptr<RawH2>> workstations;
    for (int at = 0; at < 50; ++at) {
        auto& connection = workstations.emplace_back(
            std::make_unique<RawH2>(port_, client("127.0.2." + std::to_string(at + 1))));
        std::string held;
        for (std::uint32_t stream = 1; stream < 2 * 12; stream += 2) {
            held += RawH2::headers(stream, kIntroduce, true);
        }
        ASSERT_TRUE(connection->send(held));
    }
    for (int round = 0; round < 3; ++round) {
        for (auto& connection : workstations) {
            const auto stream = std::uint32_t(2 * 12 + 1 + 2 * round);
            ASSERT_TRUE(connection->send(RawH2::call(stream, kIntroduce)));
        }
        for (auto& connection : workstations) {
            EXPECT_TRUE(connection->wait_ended(std::uint64_t(round + 1), std::chrono::seconds(20)));
        }
    }
    for (auto& connection : workstations) {
        EXPECT_FALSE(connection->closed());
        EXPECT_EQ(connection->resets_received(), 0u);
    }
    EXPECT_TRUE(workstation_call().ok());
    EXPECT_EQ(console().find(kFlooding), std::string::npos) << console();
}

INSTANTIATE_TEST_SUITE_P(PracticeAndSidecar, StreamBounds, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Practice" : "Sidecar"; });
INSTANTIATE_TEST_SUITE_P(PracticeAndSidecar, ServerResets, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Practice" : "Sidecar"; });

}  // namespace
}  // namespace velmarin::e2e
