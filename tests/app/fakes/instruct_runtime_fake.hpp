#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/port/llm.hpp"
#include "fakes/call_log.hpp"

namespace velmarin::fakes {

// A runtime with no model to run. Records "place <card id>" or "place processor" and "release";
// refuses a placement with the error the test sets.
class FakeInstructRuntime : public app::InstructRuntime {
  public:
    explicit FakeInstructRuntime(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

    std::expected<app::PreparedModel, domain::InstructError> prepare(const domain::ModelId&,
                                                                     std::uint32_t) override {
        return std::unexpected(domain::InstructError::no_runtime());
    }
    std::expected<app::Completion, domain::InstructError> complete(
        app::CompletionRequest) override {
        return std::unexpected(domain::InstructError::no_runtime());
    }
    void release() override { log_->add("release"); }

    std::expected<void, domain::InstructError> place(std::optional<domain::Card> card) override {
        log_->add("place " + (card ? card->id.text() : std::string("processor")));
        std::lock_guard lock(mutex_);
        if (refusal_) {
            return std::unexpected(*refusal_);
        }
        return {};
    }

    void refuse_with(domain::InstructError error) {
        std::lock_guard lock(mutex_);
        refusal_ = std::move(error);
    }

  private:
    std::shared_ptr<CallLog> log_;
    std::mutex mutex_;
    std::optional<domain::InstructError> refusal_;
};

}  // namespace velmarin::fakes
