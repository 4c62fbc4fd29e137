#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/port/llm.hpp"
#include "domain/errors.hpp"

// The chat-completion exchange with the child, as texts: what is sent and how its reply is read.
// The texts passing through here are patient text: no error built here quotes any of it.
namespace velmarin::llm {

// Deepest nesting of arrays and objects accepted from a client.
inline constexpr std::size_t kMaxJsonDepth = 256;

// The request body: the client's messages and response format parsed and written back (never
// spliced), "cache_prompt" true, keys in byte order.
std::expected<std::string, domain::InstructError> completion_body(
    const app::CompletionRequest& request);

// The child's reply to a completion: the body decoded as UTF-8 with replacement, then read by
// status. `available` is the running context size.
std::expected<app::Completion, domain::InstructError> read_completion_reply(
    long status, std::string_view body, std::uint32_t available);

}  // namespace velmarin::llm
