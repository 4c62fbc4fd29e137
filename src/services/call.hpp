#pragma once

#include <chrono>

#include <grpcpp/server_context.h>

#include <expected>
#include <optional>

#include "domain/identity.hpp"

namespace velmarin::services {

// What every handler operation is given beside its messages: the call's
// context (metadata, peer address, cancellation) and, on a service behind the
// bearer check, who made the call.
struct Call {
    grpc::ServerContext& context;
    std::optional<domain::Subject> subject;
    // When the token the call came with stops being accepted; none for one without an end.
    std::optional<std::chrono::steady_clock::time_point> token_ends = std::nullopt;
};

// The caller's subject, or INTERNAL when the call reached the handler without
// passing the bearer check (a wiring fault, never a client's).
std::expected<domain::Subject, grpc::Status> require_caller(const Call& call);

}  // namespace velmarin::services
