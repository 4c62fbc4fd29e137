#include "services/formatting_service.hpp"
#include "services/message_limit.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/sidecar_defaults.hpp"
#include "fake_tokens.hpp"
#include "loopback.hpp"
#include "services/formatting_compat_server.hpp"
#include "services/formatting_server.hpp"
#include "services/formatting_status.hpp"
#include "testing/support/wait.hpp"
#include "tests/app/fakes/log_sink_fake.hpp"
#include "velmarin/v1/formatting.grpc.pb.h"
#include "velmarin/v1/formatting_compat.grpc.pb.h"

namespace velmarin::services {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeTokens;
using testing_support::Loopback;

// Answers what the test sets and keeps what it was asked; a preparation can be held until the
// test lets it go. The calls run on the server's threads, so the test sets and reads it under its
// lock.
class ScriptedRuntime final : public app::InstructRuntime {
  public:
    using Prepared = std::vector<std::pair<std::string, std::uint32_t>>;

    std::expected<app::PreparedModel, domain::InstructError> prepare(
        const domain::ModelId& model, std::uint32_t minimum) override {
        std::unique_lock lock(mutex_);
        prepared_.emplace_back(model.text(), minimum);
        changed_.notify_all();
        changed_.wait(lock, [&] { return !hold_prepare_; });
        ++prepares_finished_;
        changed_.notify_all();
        return prepare_answer_;
    }
    std::expected<app::Completion, domain::InstructError> complete(
        app::CompletionRequest request) override {
        std::lock_guard lock(mutex_);
        completions_.push_back(std::move(request));
        return complete_answer_;
    }
    void release() override {}

    void answer_prepare(std::expected<app::PreparedModel, domain::InstructError> answer) {
        std::lock_guard lock(mutex_);
        prepare_answer_ = std::move(answer);
    }
    void hold() {
        std::lock_guard lock(mutex_);
        hold_prepare_ = true;
    }
    void let_go() {
        std::lock_guard lock(mutex_);
        hold_prepare_ = false;
        changed_.notify_all();
    }
    bool wait_for_finished(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return prepares_finished_ == count; });
    }
    int prepares_finished() {
        std::lock_guard lock(mutex_);
        return prepares_finished_;
    }
    Prepared prepared() {
        std::lock_guard lock(mutex_);
        return prepared_;
    }
    std::vector<app::CompletionRequest> completions() {
        std::lock_guard lock(mutex_);
        return completions_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::expected<app::PreparedModel, domain::InstructError> prepare_answer_ =
        app::PreparedModel{.context_size = 4096, .backend = "cpu"};
    std::expected<app::Completion, domain::InstructError> complete_answer_ =
        app::Completion{.content = "Befund", .prompt_tokens = 12, .completion_tokens = 3};
    Prepared prepared_;
    std::vector<app::CompletionRequest> completions_;
    bool hold_prepare_ = false;
    int prepares_finished_ = 0;
};

class FormattingServiceTest : public ::testing::Test {
  protected:
    explicit FormattingServiceTest(std::shared_ptr<app::InstructRuntime> runtime = nullptr)
        : runtime_(runtime ? std::move(runtime) : scripted_),
          formatting_(std::make_shared<FormattingService>(runtime_), tokens_),
          compat_(std::make_shared<FormattingCompatService>(runtime_), tokens_),
          loopback_({&formatting_, &compat_}) {}

    struct Prepared {
        std::vector<v1::PrepareModelEvent> events;
        grpc::Status status;
    };

    Prepared prepare(const v1::PrepareModelRequest& request, const std::string& token = "owner") {
        grpc::ClientContext context;
        context.AddMetadata("authorization", "Bearer " + token);
        auto stream = v1::Formatting::NewStub(loopback_.channel())->PrepareModel(&context, request);
        Prepared prepared;
        v1::PrepareModelEvent event;
        while (stream->Read(&event)) {
            prepared.events.push_back(event);
        }
        prepared.status = stream->Finish();
        return prepared;
    }

    grpc::Status complete(const v1::CompleteRequest& request, v1::CompleteResponse& response,
                          const std::string& token = "good") {
        grpc::ClientContext context;
        context.AddMetadata("authorization", "Bearer " + token);
        return v1::FormattingCompat::NewStub(loopback_.channel())
            ->Complete(&context, request, &response);
    }

    static v1::CompleteRequest completion(std::string messages) {
        v1::CompleteRequest request;
        request.mutable_context()->set_request_id("req-9");
        request.set_model_id("tiny");
        request.set_messages_json(std::move(messages));
        return request;
    }

    std::shared_ptr<ScriptedRuntime> scripted_ = std::make_shared<ScriptedRuntime>();
    std::shared_ptr<FakeTokens> tokens_ = std::make_shared<FakeTokens>();
    std::shared_ptr<app::InstructRuntime> runtime_;
    FormattingServer formatting_;
    FormattingCompatServer compat_;
    Loopback loopback_;
};

TEST_F(FormattingServiceTest, PrepareModelGivesOneReadyEvent) {
    v1::PrepareModelRequest request;
    request.mutable_context()->set_request_id("req-1");
    request.set_model_id("tiny");
    request.set_minimum_context(5000);
    const auto prepared = prepare(request);
    ASSERT_TRUE(prepared.status.ok()) << prepared.status.error_message();
    ASSERT_EQ(prepared.events.size(), 1u);
    const auto& event = prepared.events[0];
    EXPECT_TRUE(event.ready());
    EXPECT_EQ(event.context_size(), 4096u);
    EXPECT_EQ(event.backend(), "cpu");
    EXPECT_EQ(event.context().request_id(), "req-1");
    EXPECT_EQ(event.context().pace_hint(), v1::PACE_HINT_KEEPING_UP);
    EXPECT_EQ(scripted_->prepared(), (ScriptedRuntime::Prepared{{"tiny", 5000}}));

    // Without a request context the request id is empty; an empty model id is passed on.
    const auto bare = prepare(v1::PrepareModelRequest());
    ASSERT_EQ(bare.events.size(), 1u);
    EXPECT_EQ(bare.events[0].context().request_id(), "");
    EXPECT_EQ(scripted_->prepared().back(), (std::pair<std::string, std::uint32_t>{"", 0}));
}

TEST_F(FormattingServiceTest, APreparationFailureIsTheStreamsOnlyItem) {
    scripted_->answer_prepare(
        std::unexpected(domain::InstructError::not_installed(domain::ModelId("absent"))));
    const auto prepared = prepare(v1::PrepareModelRequest());
    EXPECT_TRUE(prepared.events.empty());
    EXPECT_EQ(prepared.status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(prepared.status.error_message(), "model absent is not installed on this server");
}

TEST_F(FormattingServiceTest, AClientThatLeavesDoesNotStopThePreparation) {
    scripted_->hold();
    {
        grpc::ClientContext context;
        context.AddMetadata("authorization", "Bearer owner");
        auto stream = v1::Formatting::NewStub(loopback_.channel())
                          ->PrepareModel(&context, v1::PrepareModelRequest());
        // The client leaves once the preparation is under way.
        if (!velmarin::testing::wait_until([&] { return !scripted_->prepared().empty(); })) {
            scripted_->let_go();
            FAIL() << "the preparation never started";
        }
        context.TryCancel();
        v1::PrepareModelEvent event;
        EXPECT_FALSE(stream->Read(&event));
        EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
    }
    EXPECT_EQ(scripted_->prepares_finished(), 0);
    scripted_->let_go();
    EXPECT_TRUE(scripted_->wait_for_finished(1));
}

TEST_F(FormattingServiceTest, CompletePassesTheRequestOnAndAnswersWithTheCompletion) {
    auto request = completion(R"([{"role":"user","content":"x"}])");
    request.set_temperature(0.0F);
    v1::CompleteResponse response;
    ASSERT_TRUE(complete(request, response).ok());
    EXPECT_EQ(response.content(), "Befund");
    EXPECT_EQ(response.prompt_tokens(), 12u);
    EXPECT_EQ(response.completion_tokens(), 3u);
    EXPECT_EQ(response.context().request_id(), "req-9");
    const auto asked = scripted_->completions().back();
    EXPECT_EQ(asked.model.text(), "tiny");
    EXPECT_EQ(asked.messages_json, request.messages_json());
    EXPECT_EQ(asked.seed, std::nullopt);
    EXPECT_EQ(asked.response_format, std::nullopt);
    EXPECT_EQ(asked.temperature, 0.0F);

    request.set_seed(7);
    request.set_response_format_json(R"({"type":"json_object"})");
    request.set_temperature(0.7F);
    ASSERT_TRUE(complete(request, response).ok());
    const auto again = scripted_->completions().back();
    EXPECT_EQ(again.seed, 7u);
    EXPECT_EQ(again.response_format, R"({"type":"json_object"})");
    EXPECT_EQ(again.temperature, 0.7F);
}

TEST_F(FormattingServiceTest, EmptyMessagesAndPairedWorkstationsNeverReachTheRuntime) {
    v1::CompleteResponse response;
    const auto empty = complete(completion(""), response);
    EXPECT_EQ(empty.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(empty.error_message(), "no messages were sent");
    EXPECT_EQ(complete(completion("[]"), response, "peer").error_code(),
              grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(prepare(v1::PrepareModelRequest(), "peer").status.error_code(),
              grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_TRUE(scripted_->completions().empty());
    EXPECT_TRUE(scripted_->prepared().empty());

    grpc::ClientContext context;
    context.AddMetadata("authorization", "Bearer peer");
    v1::LabelSegmentsResponse labels;
    const auto label = v1::Formatting::NewStub(loopback_.channel())
                           ->LabelSegments(&context, v1::LabelSegmentsRequest(), &labels);
    EXPECT_EQ(label.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

// A model's id is held by a preparation that goes on past its client: one longer than any
// model's is refused, for a preparation and a completion alike, before the runtime is asked.
TEST_F(FormattingServiceTest, AModelIdIsRefusedPastItsLength) {
    const std::string longest(1024, 'm');
    const std::string too_long(services::kLargestRequestBytes - 1024, 'm');
    v1::PrepareModelRequest prepare_request;
    prepare_request.set_model_id(too_long);
    const auto prepared = prepare(prepare_request);
    EXPECT_EQ(prepared.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(prepared.status.error_message(), "model_id is longer than 1024 bytes");
    auto request = completion("[]");
    request.set_model_id(too_long);
    v1::CompleteResponse response;
    const auto completed = complete(request, response);
    EXPECT_EQ(completed.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(completed.error_message(), "model_id is longer than 1024 bytes");
    EXPECT_TRUE(scripted_->completions().empty());
    EXPECT_TRUE(scripted_->prepared().empty());

    request.set_model_id(longest);
    EXPECT_TRUE(complete(request, response).ok());
    ASSERT_EQ(scripted_->completions().size(), 1u);
}

class WithoutRuntime : public FormattingServiceTest {
  protected:
    WithoutRuntime() : FormattingServiceTest(std::make_shared<app::NoInstructRuntime>()) {}
};

TEST_F(WithoutRuntime, EverythingIsUnimplementedButEmptyMessagesAreStillRefused) {
    const std::string text = "this server has no instruct runtime; formatting is unavailable";
    v1::CompleteResponse response;
    const auto completed = complete(completion("[]"), response);
    EXPECT_EQ(completed.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(completed.error_message(), text);
    const auto prepared = prepare(v1::PrepareModelRequest());
    EXPECT_EQ(prepared.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(prepared.status.error_message(), text);
    EXPECT_EQ(complete(completion(""), response).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
}

TEST(FormattingStatus, EachErrorHasItsStatusAndOnlyTheLogSeesACause) {
    auto sink = app::testing::FakeLogSink::install();
    const struct {
        domain::InstructError error;
        grpc::StatusCode code;
        std::string message;
        const char* logged;
    } cases[] = {
        {domain::InstructError::no_runtime(), grpc::StatusCode::UNIMPLEMENTED,
         "this server has no instruct runtime; formatting is unavailable", nullptr},
        {domain::InstructError::not_installed(domain::ModelId("m")), grpc::StatusCode::NOT_FOUND,
         "model m is not installed on this server", nullptr},
        {domain::InstructError::start_failed("spawn /x/llama-server"), grpc::StatusCode::INTERNAL,
         "the instruct model could not be started", "the instruct model could not be started"},
        {domain::InstructError::context_too_small(5000, 4096), grpc::StatusCode::OUT_OF_RANGE,
         "the request needs 5000 tokens of context and 4096 are available", nullptr},
        {domain::InstructError::failed("the instruct server replied 503 Service Unavailable"),
         grpc::StatusCode::INTERNAL, "formatting failed", "formatting failed"},
        {domain::InstructError::no_device("RTX 4090"), grpc::StatusCode::FAILED_PRECONDITION,
         "this server's instruct runtime has no device matching RTX 4090", nullptr},
    };
    for (const auto& c : cases) {
        const auto status = formatting_status(c.error);
        EXPECT_EQ(status.error_code(), c.code);
        EXPECT_EQ(status.error_message(), c.message);
        if (c.logged != nullptr) {
            const auto events = sink->with_message(c.logged);
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back().field("error"), c.error.text);
            EXPECT_EQ(events.back().level, domain::log::Level::Error);
        }
    }
    app::testing::FakeLogSink::uninstall();
}

}  // namespace
}  // namespace velmarin::services
