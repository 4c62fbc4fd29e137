#pragma once

#include <memory>

#include "app/port/llm.hpp"
#include "services/formatting.hpp"
#include "services/formatting_compat.hpp"

namespace velmarin::services {

class PrepareTasks;

// PrepareModel over the instruct runtime: one event, ready, with the context size and backend,
// or a status. The preparation runs as a task of its own, so a client that leaves does not stop
// it; the model it started stays running. LabelSegments keeps its refusal.
class FormattingService final : public Formatting {
  public:
    explicit FormattingService(std::shared_ptr<app::InstructRuntime> runtime);
    ~FormattingService() override;

    grpc::Status prepare_model(Call& call, const v1::PrepareModelRequest& request,
                               grpc::ServerWriterInterface<v1::PrepareModelEvent>& stream) override;

  private:
    std::shared_ptr<app::InstructRuntime> runtime_;
    std::unique_ptr<PrepareTasks> tasks_;
};

// Complete over the instruct runtime: the client's chat completion, passed on as it came.
class FormattingCompatService final : public FormattingCompat {
  public:
    explicit FormattingCompatService(std::shared_ptr<app::InstructRuntime> runtime);

    grpc::Status complete_compat(Call& call, const v1::CompleteRequest& request,
                                 v1::CompleteResponse& response) override;

  private:
    std::shared_ptr<app::InstructRuntime> runtime_;
};

}  // namespace velmarin::services
