#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "domain/cards.hpp"
#include "domain/errors.hpp"
#include "domain/identity.hpp"

namespace velmarin::app {

// A model made ready to answer completions.
struct PreparedModel {
    bool already_running = false;
    std::uint32_t context_size = 0;  // tokens
    std::string backend;

    friend bool operator==(const PreparedModel&, const PreparedModel&) = default;
};

struct CompletionRequest {
    domain::ModelId model;
    std::string messages_json;                   // the chat messages, a JSON array
    std::optional<std::string> response_format;  // a JSON response format, when one is asked for
    std::optional<std::uint32_t> seed;
    float temperature = 0.0F;
};

struct Completion {
    std::string content;
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;

    friend bool operator==(const Completion&, const Completion&) = default;
};

// The AI-formatting runtime.
class InstructRuntime {
  public:
    virtual ~InstructRuntime() = default;

    virtual std::expected<PreparedModel, domain::InstructError> prepare(
        const domain::ModelId& model, std::uint32_t context) = 0;
    virtual std::expected<Completion, domain::InstructError> complete(
        CompletionRequest request) = 0;
    // Runs the model on the device matching the card from now on (the processor for nothing).
    // A runtime that cannot choose a device keeps this default, which accepts any card.
    virtual std::expected<void, domain::InstructError> place(std::optional<domain::Card> card) {
        (void)card;
        return {};
    }
    // Stops the running model.
    virtual void release() = 0;
};

}  // namespace velmarin::app
