/*
 * Serves model preparation and chat completion from an InstructRuntime, both after the same caller
 * check and a limit on the model id. A preparation runs on its own thread and hands its result to
 * the waiting call through a one-shot channel, so it can outlast that call. A completion runs
 * directly on the call's thread. Both turn a runtime error into a status and put the response
 * context on a success.
 */
#include "services/formatting_service.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "app/sync/one_shot.hpp"
#include "app/sync/panic_report.hpp"
#include "services/call_stop.hpp"
#include "services/envelope.hpp"
#include "services/field_length.hpp"
#include "services/formatting_status.hpp"

namespace velmarin::services {

// The preparations in progress, each on a thread of its own. A finished one is joined when the
// next starts; the rest are waited for when the service goes.
class PrepareTasks {
  public:
    ~PrepareTasks() {
        std::list<Task> tasks;
        {
            // The list is taken out under the lock and joined after it is released, so the wait
            // does not hold the mutex. Each thread must be joined, because destroying a joinable
            // std::thread ends the process.
            std::lock_guard lock(mutex_);
            tasks.swap(tasks_);
        }
        for (auto& task : tasks) {
            task.thread.join();
        }
    }

    void spawn(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        // Only threads that have set `done` are joined here, so a new preparation does not wait
        // for one still working.
        std::erase_if(tasks_, [](Task& task) {
            if (!task.done->load()) {
                return false;
            }
            task.thread.join();
            return true;
        });
        auto done = std::make_shared<std::atomic<bool>>(false);
        tasks_.push_back(Task{.thread = std::thread([job = std::move(job), done] {
                                  app::run_catching_panics("prepare model", job);
                                  // Set last, after the job has returned, so a join that follows
                                  // it waits for little more than the thread's exit.
                                  done->store(true);
                              }),
                              .done = done});
    }

  private:
    struct Task {
        std::thread thread;
        // Shared between the list entry and the thread, so the flag keeps its place while the Task
        // is moved into the list.
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mutex_;
    std::list<Task> tasks_;
};

namespace {

// Formatting serves the workstation's own client and enrolled workstations, never a paired one.
std::optional<grpc::Status> refuse_caller(const Call& call) {
    auto subject = require_caller(call);
    if (!subject) {
        return subject.error();
    }
    // Peer is the one kind turned away here; other subjects that require_caller accepts go on.
    if (subject->kind() == domain::Subject::Kind::Peer) {
        return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                            "a paired workstation may exchange documents with this one but may "
                            "not use its AI formatting");
    }
    return std::nullopt;
}

}  // namespace

FormattingService::FormattingService(std::shared_ptr<app::InstructRuntime> runtime)
    : runtime_(std::move(runtime)), tasks_(std::make_unique<PrepareTasks>()) {}

// Defined below PrepareTasks because deleting it through a unique_ptr needs the full type.
// Destruction waits for preparations still running.
FormattingService::~FormattingService() = default;

grpc::Status FormattingService::prepare_model(
    Call& call, const v1::PrepareModelRequest& request,
    grpc::ServerWriterInterface<v1::PrepareModelEvent>& stream) {
    if (auto refusal = refuse_caller(call)) {
        return *refusal;
    }
    // The preparation goes on past a client that stopped listening, holding the model's id.
    if (auto refusal = oversized({{.name = "model_id", .value = request.model_id()}})) {
        return *refusal;
    }
    using Outcome = std::expected<app::PreparedModel, domain::InstructError>;
    auto [sender, receiver] = app::one_shot<Outcome>();
    // The job owns all it uses, a share of the runtime and copies of the model id and minimum
    // context, because the call and its request may be gone before it ends. The sender sits in a
    // shared_ptr because std::function needs a copyable callable.
    tasks_->spawn([runtime = runtime_, model = domain::ModelId(request.model_id()),
                   minimum = request.minimum_context(),
                   sender = std::make_shared<app::OneShotSender<Outcome>>(std::move(sender))] {
        sender->send(runtime->prepare(model, minimum));
    });

    CallStop stop(call.context);
    auto outcome = receiver.receive(stop.token());
    // Two layers: an empty outer result means no outcome was received, and an inner error comes
    // from the runtime. Returning here does not stop the preparation, which is never given the
    // stop token.
    if (!outcome) {
        return {grpc::StatusCode::CANCELLED, "the client stopped listening"};
    }
    if (!*outcome) {
        return formatting_status(outcome->error());
    }
    // A successful call writes this one event, already ready, with no progress before it.
    v1::PrepareModelEvent event;
    *event.mutable_context() = response_context(
        request.has_context() ? &request.context() : nullptr, std::chrono::system_clock::now());
    event.set_ready(true);
    event.set_context_size((*outcome)->context_size);
    event.set_backend((*outcome)->backend);
    stream.Write(event);
    return grpc::Status::OK;
}

FormattingCompatService::FormattingCompatService(std::shared_ptr<app::InstructRuntime> runtime)
    : runtime_(std::move(runtime)) {}

grpc::Status FormattingCompatService::complete_compat(Call& call,
                                                      const v1::CompleteRequest& request,
                                                      v1::CompleteResponse& response) {
    if (auto refusal = refuse_caller(call)) {
        return *refusal;
    }
    // Only emptiness is checked here; the JSON goes to the runtime as it was sent.
    if (request.messages_json().empty()) {
        return {grpc::StatusCode::INVALID_ARGUMENT, "no messages were sent"};
    }
    if (auto refusal = oversized({{.name = "model_id", .value = request.model_id()}})) {
        return *refusal;
    }
    // An empty response format and a seed of 0 mean "not set", so a client cannot ask for seed 0
    // itself; the temperature is passed on as it is, 0 included.
    app::CompletionRequest completion{
        .model = domain::ModelId(request.model_id()),
        .messages_json = request.messages_json(),
        .response_format = request.response_format_json().empty()
                               ? std::nullopt
                               : std::optional<std::string>(request.response_format_json()),
        .seed = request.seed() == 0 ? std::nullopt : std::optional<std::uint32_t>(request.seed()),
        .temperature = request.temperature(),
    };
    auto outcome = runtime_->complete(std::move(completion));
    if (!outcome) {
        return formatting_status(outcome.error());
    }
    *response.mutable_context() = response_context(
        request.has_context() ? &request.context() : nullptr, std::chrono::system_clock::now());
    response.set_content(std::move(outcome->content));
    response.set_prompt_tokens(outcome->prompt_tokens);
    response.set_completion_tokens(outcome->completion_tokens);
    return grpc::Status::OK;
}

}  // namespace velmarin::services
