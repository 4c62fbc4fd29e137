#pragma once

#include <grpcpp/server_context.h>

#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "app/port/identity.hpp"
#include "services/bearer.hpp"
#include "services/call.hpp"
#include "services/message_limit.hpp"

namespace velmarin::services {

// How a call of a generated service reaches its handler: the bearer check first
// on a service mounted behind it, then the handler's operation. An exception
// that escapes the operation is a panic: it is counted and logged, the call ends
// with INTERNAL, and the server carries on.
class Gate {
  public:
    static Gate checked(std::shared_ptr<app::TokenAuthority> tokens) {
        if (!tokens) {
            throw std::invalid_argument("a checked service needs a token authority");
        }
        return Gate(std::move(tokens));
    }
    static Gate unchecked() { return Gate(nullptr); }

    template <class Operation>
    grpc::Status pass(grpc::ServerContext* context, std::string_view method,
                      Operation&& operation) const {
        if (auto refused = oversized_request(context)) {
            return *refused;
        }
        Call call{*context, std::nullopt};
        if (tokens_) {
            auto subject = bearer_subject(*context, *tokens_);
            if (!subject) {
                return subject.error();
            }
            call.subject = std::move(*subject);
        }
        try {
            return std::forward<Operation>(operation)(call);
        } catch (...) {
            return panicked(method);
        }
    }

  private:
    explicit Gate(std::shared_ptr<app::TokenAuthority> tokens) : tokens_(std::move(tokens)) {}

    static grpc::Status panicked(std::string_view method);

    std::shared_ptr<app::TokenAuthority> tokens_;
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
