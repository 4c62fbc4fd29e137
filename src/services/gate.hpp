#pragma once

#include <grpcpp/server_context.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "app/port/identity.hpp"
#include "services/bearer.hpp"
#include "services/call.hpp"
#include "services/call_limits.hpp"
#include "services/message_limit.hpp"

namespace velmarin::services {

// How a call of a generated service reaches its handler: the bearer check first
// on a service mounted behind it, then a place within the listener's `limits` when
// it has them (the caller's own share, or the share of calls without a token), then
// the handler's operation. An exception that escapes the operation is a panic: it
// is counted and logged, the call ends with INTERNAL, and the server carries on.
class Gate {
  public:
    static Gate checked(std::shared_ptr<app::TokenAuthority> tokens,
                        std::shared_ptr<CallLimits> limits = nullptr) {
        if (!tokens) {
            throw std::invalid_argument("a checked service needs a token authority");
        }
        return Gate(std::move(tokens), std::move(limits));
    }
    static Gate unchecked(std::shared_ptr<CallLimits> limits = nullptr) {
        return Gate(nullptr, std::move(limits));
    }

    // `kind` is what a call without a token holds: a stream stays open at its client's will.
    template <class Operation>
    grpc::Status pass(grpc::ServerContext* context, std::string_view method, Operation&& operation,
                      CallLimits::Kind kind = CallLimits::Kind::Quick) const {
        if (auto refused = oversized_request(context)) {
            return *refused;
        }
        Call call{*context, std::nullopt};
        std::optional<std::chrono::nanoseconds> left;
        if (tokens_) {
            auto bearer = bearer_of(*context, *tokens_);
            if (!bearer) {
                return bearer.error();
            }
            call.subject = std::move(bearer->subject);
            left = bearer->left;
            if (left) {
                call.token_ends =
                    std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::min(*left, std::chrono::nanoseconds(std::chrono::hours(24 * 365))));
            }
        }
        std::expected<CallLimits::Held, grpc::Status> place;
        app::ByteTurns::UnderWay under_way;
        std::string party;
        if (limits_) {
            // A workstation's call is its own while its token stands, its address's after.
            place = limits_->place(kind, *context, call.subject, left);
            if (!place) {
                return place.error();
            }
            party = call.subject ? call.subject->to_text() : context->peer();
            under_way = limits_->byte_turns().begin(party);
            call.under_way = &under_way;
        }
        const app::ThreadTimeFor timed(limits_ ? limits_->party_time() : nullptr, party);
        try {
            return std::forward<Operation>(operation)(call);
        } catch (...) {
            return panicked(method);
        }
    }

  private:
    Gate(std::shared_ptr<app::TokenAuthority> tokens, std::shared_ptr<CallLimits> limits)
        : tokens_(std::move(tokens)), limits_(std::move(limits)) {}

    static grpc::Status panicked(std::string_view method);

    std::shared_ptr<app::TokenAuthority> tokens_;
    std::shared_ptr<CallLimits> limits_;
};

// The handler a server is built around; a missing one is a wiring fault.
template <class Handler>
std::shared_ptr<Handler> required(std::shared_ptr<Handler> handler) {
    if (!handler) {
        throw std::invalid_argument("a service needs its handler");
    }
    return handler;
}

}  // namespace velmarin::services
