#include "services/call_limits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback.hpp"
#include "services/catalog_server.hpp"
#include "services/refusal_log.hpp"
#include "testing/support/wait.hpp"
#include "tests/app/fakes/log_sink_fake.hpp"
#include "velmarin/v1/catalog.grpc.pb.h"

namespace velmarin::services {
namespace {

using namespace std::chrono_literals;
using grpc::StatusCode;
using Kind = CallLimits::Kind;

TEST(CallLimitsSizes, HalfTheThreadsGoToCallsWithoutATokenAndStreamsNeverTakeAllOfThem) {
    struct Case {
        std::size_t threads;
        std::size_t calls;
        std::size_t streams;
        std::size_t per_peer;
    };
    for (const auto& c : {Case{.threads = 16, .calls = 8, .streams = 6, .per_peer = 4},
                          Case{.threads = 68, .calls = 34, .streams = 26, .per_peer = 17},
                          Case{.threads = 512, .calls = 256, .streams = 192, .per_peer = 128}}) {
        SCOPED_TRACE(c.threads);
        const auto sizes = CallLimits::for_threads(c.threads);
        EXPECT_EQ(sizes.token_free_calls, c.calls);
        EXPECT_EQ(sizes.token_free_streams, c.streams);
        EXPECT_EQ(sizes.per_workstation, 32u);
        EXPECT_EQ(sizes.per_peer, c.per_peer);
        EXPECT_EQ(sizes.idle_limit, 60s);
    }
}

TEST(CallLimitsWithoutToken, StreamsLeaveQuickCallsTheirShareAndPlacesComeBack) {
    CallLimits limits({.token_free_calls = 4, .token_free_streams = 3});
    std::vector<CallLimits::Held> held;
    for (int i = 0; i < 3; ++i) {
        auto place = limits.without_token(Kind::Stream);
        ASSERT_TRUE(place);
        held.push_back(std::move(*place));
    }
    const auto stream = limits.without_token(Kind::Stream);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().error_code(), StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(stream.error().error_message(),
              "this server already has 3 streams without an access token open, as many as it "
              "takes; try again once one has closed");

    auto quick = limits.without_token(Kind::Quick);
    ASSERT_TRUE(quick);
    const auto full = limits.without_token(Kind::Quick);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().error_code(), StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(full.error().error_message(),
              "this server already has 4 calls without an access token open, as many as it "
              "takes; try again once one has closed");

    // The quick call's place comes back to the quick calls, a stream's to the streams.
    { auto given_back = std::move(*quick); }
    EXPECT_TRUE(limits.without_token(Kind::Quick));
    EXPECT_FALSE(limits.without_token(Kind::Stream));
    held.pop_back();
    EXPECT_TRUE(limits.without_token(Kind::Stream));
}

TEST(RefusalLog, WarnsAtOnceThenOnceAMinuteWithTheCountSinceTheLastWarning) {
    auto sink = app::testing::FakeLogSink::install();
    constexpr std::string_view kMessage = "gRPC calls were refused for want of threads";
    RefusalLog refusals;
    const auto start = RefusalLog::Clock::now();

    refusals.note(RefusalLog::Cause::WithoutToken, start);
    ASSERT_EQ(sink->with_message(kMessage).size(), 1u);
    EXPECT_EQ(sink->with_message(kMessage)[0].level, domain::log::Level::Warn);
    EXPECT_EQ(sink->with_message(kMessage)[0].field("refused"), "1");

    refusals.note(RefusalLog::Cause::WithoutToken, start + 10s);
    refusals.note(RefusalLog::Cause::OneWorkstation, start + 20s);
    refusals.note(RefusalLog::Cause::Transport, start + 30s);
    refusals.report(start + 59s);
    EXPECT_EQ(sink->with_message(kMessage).size(), 1u);

    refusals.report(start + 61s);
    const auto warned = sink->with_message(kMessage);
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_EQ(warned[1].field("refused"), "3");
    EXPECT_EQ(warned[1].field("without_token"), "1");
    EXPECT_EQ(warned[1].field("one_workstation"), "1");
    EXPECT_EQ(warned[1].field("no_thread_left"), "1");

    // Nothing refused since: nothing to say, however long it has been.
    refusals.report(start + 200s);
    EXPECT_EQ(sink->with_message(kMessage).size(), 2u);
    app::testing::FakeLogSink::uninstall();
}

// Workstations by their token: "Bearer <id>" is the workstation <id>, "Bearer owner" the owner.
class WorkstationTokens final : public app::TokenAuthority {
  public:
    std::expected<app::IssuedToken, domain::TokenError> issue(const domain::Subject&) override {
        return std::unexpected(domain::TokenError::rejected());
    }
    std::expected<domain::Subject, domain::TokenError> verify(std::string_view token) override {
        if (token == "owner") {
            return domain::Subject::owner();
        }
        return domain::Subject::device(domain::DeviceId(std::string(token)));
    }
};

// Model downloads that stay open until the test lets them end; model lists answered at once.
class HeldDownloads final : public Catalog {
  public:
    grpc::Status list_models(Call&, const v1::ListModelsRequest&,
                             v1::ListModelsResponse&) override {
        return grpc::Status::OK;
    }
    grpc::Status ensure_model(Call&, const v1::EnsureModelRequest&,
                              grpc::ServerWriterInterface<v1::ModelProgress>&) override {
        std::unique_lock lock(mutex_);
        ++holding_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        --holding_;
        return grpc::Status::OK;
    }

    bool wait_holding(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, velmarin::testing::kEventLimit,
                                 [&] { return holding_ == count; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int holding_ = 0;
    bool released_ = false;
};

TEST(CallLimitsPerWorkstation, OneWorkstationIsRefusedBeyondItsShareAndOthersAreServed) {
    auto handler = std::make_shared<HeldDownloads>();
    auto limits = std::make_shared<CallLimits>(
        CallLimits::Sizes{.token_free_calls = 4, .token_free_streams = 3, .per_workstation = 2});
    CatalogServer server(handler, std::make_shared<WorkstationTokens>(), limits);
    testing_support::Loopback loopback({&server});
    auto stub = v1::Catalog::NewStub(loopback.channel());

    const auto as = [](const std::string& token) {
        auto context = std::make_unique<grpc::ClientContext>();
        context->AddMetadata("authorization", "Bearer " + token);
        context->set_deadline(std::chrono::system_clock::now() + velmarin::testing::kEventLimit);
        return context;
    };
    // Each held download on a thread of its own, as the workstation's client would hold it.
    std::vector<std::jthread> downloads;
    std::vector<grpc::Status> ends(3);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto token = i < 2 ? std::string("reception") : std::string("owner");
        downloads.emplace_back([&, i, token] {
            auto context = as(token);
            auto reader = stub->EnsureModel(context.get(), v1::EnsureModelRequest());
            v1::ModelProgress progress;
            while (reader->Read(&progress)) {
            }
            ends[i] = reader->Finish();
        });
    }
    // The owner's call is not a workstation's and counts against nobody's share.
    ASSERT_TRUE(handler->wait_holding(3));

    v1::ListModelsResponse models;
    const auto refused = stub->ListModels(as("reception").get(), {}, &models);
    EXPECT_EQ(refused.error_code(), StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(refused.error_message(), "this workstation already has 2 calls open");
    const auto other = stub->ListModels(as("consulting-room").get(), {}, &models);
    EXPECT_TRUE(other.ok()) << other.error_message();

    handler->release();
    downloads.clear();
    for (const auto& end : ends) {
        EXPECT_TRUE(end.ok()) << end.error_message();
    }
    const auto again = stub->ListModels(as("reception").get(), {}, &models);
    EXPECT_TRUE(again.ok()) << again.error_message();
}

}  // namespace
}  // namespace velmarin::services
