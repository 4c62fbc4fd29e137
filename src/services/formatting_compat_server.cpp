/*
 * Adapts the generated service's Complete to the handler: the gate is given the context and the
 * method's full name, and the handler runs inside the callback it is passed.
 */
#include "services/formatting_compat_server.hpp"

#include <utility>

namespace velmarin::services {

FormattingCompatServer::FormattingCompatServer(std::shared_ptr<FormattingCompat> handler,
                                               std::shared_ptr<app::TokenAuthority> tokens,
                                               std::shared_ptr<CallLimits> limits)
    : handler_(required(std::move(handler))),
      gate_(Gate::checked(std::move(tokens), std::move(limits))) {}

grpc::Status FormattingCompatServer::Complete(grpc::ServerContext* context,
                                              const v1::CompleteRequest* request,
                                              v1::CompleteResponse* response) {
    // The callback captures request and response by reference, so it must not outlive this call.
    return gate_.pass(context, "/velmarin.v1.FormattingCompat/Complete", [&](Call& call) {
        return handler_->complete_compat(call, *request, *response);
    });
}

}  // namespace velmarin::services
