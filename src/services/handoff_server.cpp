/*
 * Adapts the generated synchronous service to the handler: each method passes the gate, which
 * checks the caller and then runs a lambda that calls the matching handler operation. The gate's
 * refusal or the handler's status is returned as it is, so no method here decides an outcome
 * itself.
 */
#include "services/handoff_server.hpp"

#include <utility>

namespace velmarin::services {

// Construction throws std::invalid_argument when the handler or the token authority is null, so no
// method needs to test them. Null limits are accepted: the gate then takes no place for a call.
HandoffServer::HandoffServer(std::shared_ptr<Handoff> handler,
                             std::shared_ptr<app::TokenAuthority> tokens,
                             std::shared_ptr<CallLimits> limits)
    : handler_(required(std::move(handler))),
      gate_(Gate::checked(std::move(tokens), std::move(limits))) {}

grpc::Status HandoffServer::Deliver(grpc::ServerContext* context, const v1::DeliverRequest* request,
                                    v1::DeliverResponse* response) {
    // The lambda refers to this method's parameters, which works because the gate runs it before
    // pass returns. The path string names the call if an exception escapes the handler.
    return gate_.pass(context, "/velmarin.v1.Handoff/Deliver",
                      [&](Call& call) { return handler_->deliver(call, *request, *response); });
}

grpc::Status HandoffServer::FetchAudio(grpc::ServerContext* context,
                                       const v1::FetchAudioRequest* request,
                                       grpc::ServerWriter<v1::AudioChunkOut>* stream) {
    // The chunks are written inside pass, so with limits the call keeps its place until the
    // handler has finished the stream.
    return gate_.pass(context, "/velmarin.v1.Handoff/FetchAudio",
                      [&](Call& call) { return handler_->fetch_audio(call, *request, *stream); });
}

grpc::Status HandoffServer::RequestRecall(grpc::ServerContext* context,
                                          const v1::RequestRecallRequest* request,
                                          v1::RequestRecallResponse* response) {
    return gate_.pass(context, "/velmarin.v1.Handoff/RequestRecall", [&](Call& call) {
        return handler_->request_recall(call, *request, *response);
    });
}

grpc::Status HandoffServer::Unpair(grpc::ServerContext* context, const v1::UnpairRequest* request,
                                   v1::UnpairResponse* response) {
    return gate_.pass(context, "/velmarin.v1.Handoff/Unpair",
                      [&](Call& call) { return handler_->unpair(call, *request, *response); });
}

grpc::Status HandoffServer::Ping(grpc::ServerContext* context, const v1::PingRequest* request,
                                 v1::PingResponse* response) {
    return gate_.pass(context, "/velmarin.v1.Handoff/Ping",
                      [&](Call& call) { return handler_->ping(call, *request, *response); });
}

}  // namespace velmarin::services
