/*
 * Stands in for an instruct runtime without loading a model: preparing and completing fail with
 * the same no-runtime error, while placing and releasing leave a line in a call log shared with
 * the test. A placement is logged first and then judged against the refusal set beforehand, so a
 * refused one still shows in the log.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/port/llm.hpp"
#include "fakes/asr_fake.hpp"

namespace velmarin::app::testing {

// A runtime with no model to run. Records "formatting.place <card id>" or "formatting.place
// processor" and "formatting.release"; refuses a placement with the error the test sets.
class FakeInstructRuntime : public InstructRuntime {
  public:
    explicit FakeInstructRuntime(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

    std::expected<PreparedModel, domain::InstructError> prepare(const domain::ModelId&,
                                                                std::uint32_t) override {
        return std::unexpected(domain::InstructError::no_runtime());
    }
    std::expected<Completion, domain::InstructError> complete(CompletionRequest) override {
        return std::unexpected(domain::InstructError::no_runtime());
    }
    void release() override { log_->add("formatting.release"); }

    std::expected<void, domain::InstructError> place(std::optional<domain::Card> card) override {
        log_->add("formatting.place " + (card ? card->id.text() : std::string("processor")));
        std::lock_guard lock(mutex_);
        // The refusal stays set after use, so later placements are refused too; the lock lets a
        // test set it while another thread places.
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

}  // namespace velmarin::app::testing
