/*
 * Connects the generated gRPC service to a Peering handler. Each call arrives with gRPC's context
 * and messages, goes through gate_.pass under its full method name, and continues in a lambda that
 * receives the Call made for it and forwards to the matching handler_ operation. PushAudio takes a
 * different way in: the constructor registers a raw byte handler for it, and push_audio parses the
 * chunks itself before they reach the handler.
 */
#include "services/peering_server.hpp"

#include <utility>

#include "services/message_limit.hpp"

namespace velmarin::services {

namespace {
// PushAudio's place among the service's methods, in schema order.
constexpr int kPushAudioMethod = 7;
}  // namespace

PeeringServer::PeeringServer(std::shared_ptr<Peering> handler,
                             std::shared_ptr<app::TokenAuthority> tokens,
                             std::shared_ptr<CallLimits> limits)
    : handler_(required(std::move(handler))),
      gate_(Gate::checked(std::move(tokens), std::move(limits))) {
    // The index counts from zero in the order of the schema: Enable is 0, CompleteRecall is 6,
    // PushAudio is 7 and Browse is 8. Adding or moving a method before PushAudio changes its
    // index, and a stale number would replace the handler of another method. Without this
    // registration PushAudio would fall to the generated default, which answers UNIMPLEMENTED.
    MarkMethodStreamed(kPushAudioMethod, raw_reader_handler(this, &PeeringServer::push_audio));
}

// The lambda captures the request and response pointers by reference, so it is valid only while
// this call is running and must not be kept beyond it.
grpc::Status PeeringServer::Enable(grpc::ServerContext* context, const v1::EnableRequest* request,
                                   v1::EnableResponse* response) {
    return gate_.pass(context, "/velmarin.v1.Peering/Enable",
                      [&](Call& call) { return handler_->enable(call, *request, *response); });
}

grpc::Status PeeringServer::Disable(grpc::ServerContext* context, const v1::DisableRequest* request,
                                    v1::DisableResponse* response) {
    return gate_.pass(context, "/velmarin.v1.Peering/Disable",
                      [&](Call& call) { return handler_->disable(call, *request, *response); });
}

grpc::Status PeeringServer::OpenWindow(grpc::ServerContext* context,
                                       const v1::OpenWindowRequest* request,
                                       grpc::ServerWriter<v1::WindowEvent>* stream) {
    return gate_.pass(context, "/velmarin.v1.Peering/OpenWindow",
                      [&](Call& call) { return handler_->open_window(call, *request, *stream); });
}

grpc::Status PeeringServer::SetPeers(grpc::ServerContext* context,
                                     const v1::SetPeersRequest* request,
                                     v1::SetPeersResponse* response) {
    return gate_.pass(context, "/velmarin.v1.Peering/SetPeers",
                      [&](Call& call) { return handler_->set_peers(call, *request, *response); });
}

grpc::Status PeeringServer::Inbound(grpc::ServerContext* context, const v1::InboundRequest* request,
                                    grpc::ServerWriter<v1::InboundEvent>* stream) {
    return gate_.pass(context, "/velmarin.v1.Peering/Inbound",
                      [&](Call& call) { return handler_->inbound(call, *request, *stream); });
}

grpc::Status PeeringServer::CompleteDelivery(grpc::ServerContext* context,
                                             const v1::CompleteDeliveryRequest* request,
                                             v1::CompleteDeliveryResponse* response) {
    return gate_.pass(context, "/velmarin.v1.Peering/CompleteDelivery", [&](Call& call) {
        return handler_->complete_delivery(call, *request, *response);
    });
}

grpc::Status PeeringServer::CompleteRecall(grpc::ServerContext* context,
                                           const v1::CompleteRecallRequest* request,
                                           v1::CompleteRecallResponse* response) {
    return gate_.pass(context, "/velmarin.v1.Peering/CompleteRecall", [&](Call& call) {
        return handler_->complete_recall(call, *request, *response);
    });
}

grpc::Status PeeringServer::push_audio(grpc::ServerContext* context,
                                       grpc::ServerReader<grpc::ByteBuffer>& raw,
                                       v1::PushAudioResponse& response) {
    // Lives outside the lambda because its failure is read after the gate has returned.
    ParsedReader<v1::AudioReply> stream(raw);
    auto status = gate_.pass(context, "/velmarin.v1.Peering/PushAudio", [&](Call& call) {
        return handler_->push_audio(call, stream, response);
    });
    // A recorded failure takes precedence over the handler's status. If the third chunk does not
    // decode, the handler may see only that reading stopped and return OK; the client still
    // receives the failure.
    return stream.failure().value_or(status);
}

grpc::Status PeeringServer::Browse(grpc::ServerContext* context, const v1::BrowseRequest* request,
                                   grpc::ServerWriter<v1::Discovered>* stream) {
    return gate_.pass(context, "/velmarin.v1.Peering/Browse",
                      [&](Call& call) { return handler_->browse(call, *request, *stream); });
}

}  // namespace velmarin::services
