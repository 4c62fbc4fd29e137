/*
 * Adapts gRPC calls to the handler interface. Each method gives the gate its context, its full
 * method path and a lambda, and the lambda forwards the messages to the handler together with the
 * Call it is passed. Most methods receive requests that gRPC has already parsed; PutAudio, Offer
 * and Join are rebound in the constructor to functions that take raw buffers and parse them here.
 * For those three, a parse failure replaces whatever status came back through the gate.
 */
#include "services/relay_server.hpp"

#include <utility>

#include "services/message_limit.hpp"

namespace velmarin::services {

namespace {
// The places of the methods read raw among the service's methods, in schema order.
constexpr int kPutAudioMethod = 7;
// gRPC counts a service's methods from zero. In the order they are defined below, Attach is 0,
// Ping 6, PutAudio 7, GetAudio 8, Directory 10 and Offer 11. A method added ahead of these in the
// schema shifts the numbers, and the raw handlers would then be bound to the wrong methods.
constexpr int kOfferMethod = 11;
constexpr int kJoinMethod = 12;
}  // namespace

RelayServer::RelayServer(std::shared_ptr<Relay> handler,
                         std::shared_ptr<app::TokenAuthority> tokens,
                         std::shared_ptr<CallLimits> limits)
    : handler_(required(std::move(handler))),
      gate_(Gate::checked(std::move(tokens), std::move(limits))) {
    // Replaces the handler the generated base class registered. Without this the base's own
    // PutAudio would answer UNIMPLEMENTED, as this class does not override it. The handlers are
    // given this, so the object must outlive the server's use of them.
    MarkMethodStreamed(kPutAudioMethod, raw_reader_handler(this, &RelayServer::put_audio));
    MarkMethodStreamed(kOfferMethod, raw_stream_handler(this, &RelayServer::offer));
    MarkMethodStreamed(kJoinMethod, raw_stream_handler(this, &RelayServer::join));
}

grpc::Status RelayServer::Attach(grpc::ServerContext* context, const v1::AttachRequest* request,
                                 grpc::ServerWriter<v1::InboundEvent>* stream) {
    // The lambda borrows the request and the stream, which are valid only until this method
    // returns, so it has to run within pass. RelayService stays in attach while the stream lasts,
    // which occupies one of the synchronous server's threads.
    return gate_.pass(context, "/velmarin.v1.Relay/Attach",
                      [&](Call& call) { return handler_->attach(call, *request, *stream); });
}

grpc::Status RelayServer::CompleteDelivery(grpc::ServerContext* context,
                                           const v1::CompleteDeliveryRequest* request,
                                           v1::CompleteDeliveryResponse* response) {
    // Attach streams only towards the client, so a workstation's answer to an envelope comes back
    // as this separate call, tied to the delivery by its call_id.
    return gate_.pass(context, "/velmarin.v1.Relay/CompleteDelivery", [&](Call& call) {
        return handler_->complete_delivery(call, *request, *response);
    });
}

grpc::Status RelayServer::CompleteRecall(grpc::ServerContext* context,
                                         const v1::CompleteRecallRequest* request,
                                         v1::CompleteRecallResponse* response) {
    return gate_.pass(context, "/velmarin.v1.Relay/CompleteRecall", [&](Call& call) {
        return handler_->complete_recall(call, *request, *response);
    });
}

grpc::Status RelayServer::Deliver(grpc::ServerContext* context,
                                  const v1::RelayDeliverRequest* request,
                                  v1::DeliverResponse* response) {
    // OK does not prove that the recipient has the envelope: RelayService also returns it after
    // queueing for a workstation it could not reach.
    return gate_.pass(context, "/velmarin.v1.Relay/Deliver",
                      [&](Call& call) { return handler_->deliver(call, *request, *response); });
}

grpc::Status RelayServer::RequestRecall(grpc::ServerContext* context,
                                        const v1::RelayRecallRequest* request,
                                        v1::RequestRecallResponse* response) {
    return gate_.pass(context, "/velmarin.v1.Relay/RequestRecall", [&](Call& call) {
        return handler_->request_recall(call, *request, *response);
    });
}

grpc::Status RelayServer::Unpair(grpc::ServerContext* context,
                                 const v1::RelayUnpairRequest* request,
                                 v1::UnpairResponse* response) {
    return gate_.pass(context, "/velmarin.v1.Relay/Unpair",
                      [&](Call& call) { return handler_->unpair(call, *request, *response); });
}

grpc::Status RelayServer::Ping(grpc::ServerContext* context, const v1::RelayPingRequest* request,
                               v1::PingResponse* response) {
    return gate_.pass(context, "/velmarin.v1.Relay/Ping",
                      [&](Call& call) { return handler_->ping(call, *request, *response); });
}

grpc::Status RelayServer::put_audio(grpc::ServerContext* context,
                                    grpc::ServerReader<grpc::ByteBuffer>& raw,
                                    v1::PutAudioResponse& response) {
    // Declared outside the lambda because its failure is still needed after the gate has returned.
    ParsedReader<v1::PutAudioRequest> stream(raw);
    auto status = gate_.pass(context, "/velmarin.v1.Relay/PutAudio", [&](Call& call) {
        return handler_->put_audio(call, stream, response);
    });
    // Read only after the handler is done, since messages are parsed as it reads. With no parse
    // failure the gate's status stands, a refusal included.
    return stream.failure().value_or(status);
}

grpc::Status RelayServer::GetAudio(grpc::ServerContext* context, const v1::GetAudioRequest* request,
                                   grpc::ServerWriter<v1::SealedChunk>* stream) {
    return gate_.pass(context, "/velmarin.v1.Relay/GetAudio",
                      [&](Call& call) { return handler_->get_audio(call, *request, *stream); });
}

grpc::Status RelayServer::AudioHeld(grpc::ServerContext* context,
                                    const v1::AudioHeldRequest* request,
                                    grpc::ServerWriter<v1::HeldTake>* stream) {
    return gate_.pass(context, "/velmarin.v1.Relay/AudioHeld",
                      [&](Call& call) { return handler_->audio_held(call, *request, *stream); });
}

grpc::Status RelayServer::Directory(grpc::ServerContext* context,
                                    const v1::DirectoryRequest* request,
                                    grpc::ServerWriter<v1::DirectoryEvent>* stream) {
    // RelayService writes its rows once and ends the stream, so a client sees later changes only
    // by calling again.
    return gate_.pass(context, "/velmarin.v1.Relay/Directory",
                      [&](Call& call) { return handler_->directory(call, *request, *stream); });
}

grpc::Status RelayServer::offer(grpc::ServerContext* context,
                                grpc::ServerReaderWriter<v1::OfferEvent, grpc::ByteBuffer>& raw) {
    ParsedStream<v1::OfferEvent, v1::OfferRequest> stream(raw);
    auto status = gate_.pass(context, "/velmarin.v1.Relay/Offer",
                             [&](Call& call) { return handler_->offer(call, stream); });
    // RelayService::offer leaves its read loop alike for a bad message and for the client's end,
    // then returns OK; this line is what turns the bad message into an error.
    return stream.failure().value_or(status);
}

grpc::Status RelayServer::join(grpc::ServerContext* context,
                               grpc::ServerReaderWriter<v1::PairEvent, grpc::ByteBuffer>& raw) {
    ParsedStream<v1::PairEvent, v1::JoinRequest> stream(raw);
    auto status = gate_.pass(context, "/velmarin.v1.Relay/Join",
                             [&](Call& call) { return handler_->join(call, stream); });
    return stream.failure().value_or(status);
}

}  // namespace velmarin::services
