#pragma once

#include <chrono>

#include <grpcpp/server_context.h>

#include <cstddef>
#include <expected>
#include <optional>

#include "app/sync/byte_turns.hpp"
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
    // The call under way among its listener's, for its party's turns on large messages; none on
    // a service mounted without the listener's shares.
    const app::ByteTurns::UnderWay* under_way = nullptr;
};

// The work on one message of `bytes` of a call (a take's piece, a report's body), from its making
// to its end: when it is a large one, its party then waits for its next while another party is
// being served (app::ByteTurns), whether the message was kept or refused. A small one (a report of
// a few KiB, whose delivery may wait for its partner's answer) takes no turn.
class LargeMessageTurn {
  public:
    // What the gate reads of one party in a round: a message past it is large.
    static constexpr std::size_t kLargeBytes = 64 * 1024;

    LargeMessageTurn(const Call& call, std::size_t bytes)
        : call_(bytes >= kLargeBytes ? &call : nullptr), began_(std::chrono::steady_clock::now()) {}
    ~LargeMessageTurn();
    LargeMessageTurn(const LargeMessageTurn&) = delete;
    LargeMessageTurn& operator=(const LargeMessageTurn&) = delete;

  private:
    const Call* call_;
    std::chrono::steady_clock::time_point began_;
};

// The caller's subject, or INTERNAL when the call reached the handler without
// passing the bearer check (a wiring fault, never a client's).
std::expected<domain::Subject, grpc::Status> require_caller(const Call& call);

}  // namespace velmarin::services
