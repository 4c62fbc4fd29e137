/*
 * Connects the generated Formatting service to its handler. Both methods take the same path: the
 * gate receives the context, the full method name and a callback, and the callback passes the
 * gate's Call on with the request and the stream or response.
 */
#include "services/formatting_server.hpp"

#include <utility>

namespace velmarin::services {

FormattingServer::FormattingServer(std::shared_ptr<Formatting> handler,
                                   std::shared_ptr<app::TokenAuthority> tokens,
                                   std::shared_ptr<CallLimits> limits)
    : handler_(required(std::move(handler))),
      gate_(Gate::checked(std::move(tokens), std::move(limits))) {}

grpc::Status FormattingServer::PrepareModel(grpc::ServerContext* context,
                                            const v1::PrepareModelRequest* request,
                                            grpc::ServerWriter<v1::PrepareModelEvent>* stream) {
    // The method name is written out by hand and must follow the schema if the method is renamed;
    // the callback borrows this call's pointers, so it may run only before this returns.
    return gate_.pass(context, "/velmarin.v1.Formatting/PrepareModel",
                      [&](Call& call) { return handler_->prepare_model(call, *request, *stream); });
}

grpc::Status FormattingServer::LabelSegments(grpc::ServerContext* context,
                                             const v1::LabelSegmentsRequest* request,
                                             v1::LabelSegmentsResponse* response) {
    return gate_.pass(context, "/velmarin.v1.Formatting/LabelSegments", [&](Call& call) {
        return handler_->label_segments(call, *request, *response);
    });
}

}  // namespace velmarin::services
