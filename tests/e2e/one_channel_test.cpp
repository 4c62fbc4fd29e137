#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "flooded_server.hpp"
#include "grpc/health/v1/health.grpc.pb.h"
#include "practice_support.hpp"
#include "testing/support/wait.hpp"
#include "velmarin/v1/catalog.grpc.pb.h"
#include "velmarin/v1/transcription.grpc.pb.h"

// One workstation holding more calls open on one channel than a connection may hold streams at
// once: a compliant client queues those past what the server said it takes, so the channel and
// the calls it already holds go on, and a queued call starts as soon as one ends.
namespace velmarin::e2e {
namespace {

using velmarin::testing::Event;

constexpr const char* kSidecarToken = "one-channel-sidecar-token";
// What the server lets one connection hold at once.
constexpr int kStreamsPerConnection = 32;

// A Health Watch with the workstation's token, held on its own thread until cancelled.
class HeldWatch {
  public:
    HeldWatch(grpc::health::v1::Health::Stub& stub, const std::string& token) {
        context_.AddMetadata("authorization", "Bearer " + token);
        thread_ = std::jthread([this, &stub] {
            calling_.notify();
            auto reader = stub.Watch(&context_, grpc::health::v1::HealthCheckRequest());
            grpc::health::v1::HealthCheckResponse response;
            if (reader->Read(&response)) {
                opened_.notify();
                while (reader->Read(&response)) {
                }
            }
            status_ = reader->Finish();
            ended_.notify();
        });
    }
    ~HeldWatch() { context_.TryCancel(); }

    // Waits until the watch has its first answer or has ended; whether it is open.
    bool wait_open() {
        const bool settled = velmarin::testing::wait_until(
            [this] { return opened_.count() > 0 || ended_.count() > 0; });
        return settled && opened_.count() > 0 && ended_.count() == 0;
    }
    bool wait_calling() { return calling_.wait(); }
    bool ended() { return ended_.count() > 0; }
    void cancel() {
        context_.TryCancel();
        EXPECT_TRUE(ended_.wait());
    }
    const grpc::Status& status() const { return status_; }

  private:
    grpc::ClientContext context_;
    Event calling_;
    Event opened_;
    Event ended_;
    grpc::Status status_;
    std::jthread thread_;
};

class OneChannel : public FloodedServer {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start(kSidecarToken));
        if (practice()) {
            SignedInWorkstation workstation;
            ASSERT_NO_FATAL_FAILURE(enrol_and_sign_in(channel(), *deployment_, workstation));
            token_ = workstation.token;
        } else {
            token_ = kSidecarToken;
        }
    }

    std::string token_;
};

TEST_P(OneChannel, CallsPastTheConnectionsStreamsWaitAndTheFirstLive) {
    for (const int calls : {33, 40}) {
        SCOPED_TRACE(std::to_string(calls) + " calls");
        const auto held = channel();
        auto stub = grpc::health::v1::Health::NewStub(held);
        std::vector<std::unique_ptr<HeldWatch>> watches;
        for (int i = 0; i < kStreamsPerConnection; ++i) {
            watches.push_back(std::make_unique<HeldWatch>(*stub, token_));
            ASSERT_TRUE(watches.back()->wait_open())
                << "watch " << i << " " << watches.back()->status().error_message();
        }
        for (int i = kStreamsPerConnection; i < calls; ++i) {
            watches.push_back(std::make_unique<HeldWatch>(*stub, token_));
            ASSERT_TRUE(watches.back()->wait_calling());
        }
        // A call on a connection of its own: by its answer the channel has had a round trip's
        // time to write the calls past its streams, if it were going to.
        grpc::ClientContext probing;
        grpc::health::v1::HealthCheckResponse health;
        ASSERT_TRUE(grpc::health::v1::Health::NewStub(channel())
                        ->Check(&probing, grpc::health::v1::HealthCheckRequest(), &health)
                        .ok());
        // Each call ended makes room for one that waits.
        const int waiting = calls - kStreamsPerConnection;
        for (int i = 0; i < waiting; ++i) {
            watches[std::size_t(i)]->cancel();
        }
        for (int i = kStreamsPerConnection; i < calls; ++i) {
            EXPECT_TRUE(watches[std::size_t(i)]->wait_open())
                << "waiting watch " << i << ": " << watches[std::size_t(i)]->status().error_code()
                << " " << watches[std::size_t(i)]->status().error_message();
        }
        for (int i = waiting; i < kStreamsPerConnection; ++i) {
            EXPECT_FALSE(watches[std::size_t(i)]->ended())
                << "watch " << i << " ended: " << watches[std::size_t(i)]->status().error_code()
                << " " << watches[std::size_t(i)]->status().error_message();
        }
        EXPECT_EQ(held->GetState(false), GRPC_CHANNEL_READY);
    }
    EXPECT_EQ(read_file(dir_.path() / "stderr.txt").find("closed for flooding the server"),
              std::string::npos);
}

// A dictation the server refuses at its first message (audio before Begin) while its client
// uploads more: what the client sent before it heard is within the window the server granted the
// stream for the large messages it takes, and the channel and its other calls go on, a second and
// more of uploads later as at first.
TEST_P(OneChannel, ARefusedUploadLeavesTheChannelAndItsOtherCalls) {
    const auto shared = channel();
    auto transcription = v1::Transcription::NewStub(shared);
    auto catalog = v1::Catalog::NewStub(shared);
    auto health = grpc::health::v1::Health::NewStub(shared);
    std::atomic<bool> uploading = true;
    std::atomic<int> answered = 0;
    std::vector<std::string> failures;
    std::mutex failing;
    const auto fail = [&](const std::string& what, const grpc::Status& status) {
        std::lock_guard lock(failing);
        failures.push_back(what + ": " + std::to_string(status.error_code()) + " " +
                           status.error_message());
    };
    std::vector<std::jthread> callers;
    for (int caller = 0; caller < 4; ++caller) {
        callers.emplace_back([&, caller] {
            while (uploading) {
                grpc::ClientContext context;
                context.AddMetadata("authorization", "Bearer " + token_);
                grpc::Status status;
                if (caller % 2 == 0) {
                    v1::ListModelsResponse models;
                    status = catalog->ListModels(&context, {}, &models);
                } else {
                    grpc::health::v1::HealthCheckResponse serving;
                    status = health->Check(&context, {}, &serving);
                }
                if (status.ok()) {
                    ++answered;
                } else {
                    fail(caller % 2 == 0 ? "ListModels" : "Check", status);
                }
            }
        });
    }
    v1::TranscribeRequest upload;
    upload.mutable_chunk()->set_data(std::string(4'000'000, 'a'));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    int refused = 0;
    while (std::chrono::steady_clock::now() < until) {
        grpc::ClientContext context;
        context.AddMetadata("authorization", "Bearer " + token_);
        auto dictation = transcription->Transcribe(&context);
        for (int i = 0; i < 4 && dictation->Write(upload); ++i) {
        }
        dictation->WritesDone();
        const auto status = dictation->Finish();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT)
            << status.error_message();
        ++refused;
    }
    uploading = false;
    callers.clear();
    EXPECT_GT(refused, 1);
    EXPECT_GT(answered, 0);
    EXPECT_TRUE(failures.empty()) << failures.size() << " calls failed, the first "
                                  << failures.front();
    EXPECT_EQ(shared->GetState(false), GRPC_CHANNEL_READY);
    EXPECT_EQ(read_file(dir_.path() / "stderr.txt").find("closed for flooding the server"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(PracticeAndSidecar, OneChannel, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Practice" : "Sidecar"; });

}  // namespace
}  // namespace velmarin::e2e
