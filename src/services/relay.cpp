/*
 * Default bodies for the operations of Relay: each returns not_served() at once and leaves its
 * arguments untouched. A subclass overrides the operations it serves, and the others stay answered
 * by the bodies here. They keep no state and need no order of calls.
 */
#include "services/relay.hpp"

#include "services/not_served.hpp"

namespace velmarin::services {

// Returns before anything is written, so the client's event stream ends with the status alone.
grpc::Status Relay::attach(Call&, const v1::AttachRequest&,
                           grpc::ServerWriterInterface<v1::InboundEvent>&) {
    return not_served();
}

grpc::Status Relay::complete_delivery(Call&, const v1::CompleteDeliveryRequest&,
                                      v1::CompleteDeliveryResponse&) {
    return not_served();
}

grpc::Status Relay::complete_recall(Call&, const v1::CompleteRecallRequest&,
                                    v1::CompleteRecallResponse&) {
    return not_served();
}

grpc::Status Relay::deliver(Call&, const v1::RelayDeliverRequest&, v1::DeliverResponse&) {
    return not_served();
}

grpc::Status Relay::request_recall(Call&, const v1::RelayRecallRequest&,
                                   v1::RequestRecallResponse&) {
    return not_served();
}

grpc::Status Relay::unpair(Call&, const v1::RelayUnpairRequest&, v1::UnpairResponse&) {
    return not_served();
}

grpc::Status Relay::ping(Call&, const v1::RelayPingRequest&, v1::PingResponse&) {
    return not_served();
}

// Returns without reading from the stream: the parts of the upload are not taken, and the response
// stays as it came in.
grpc::Status Relay::put_audio(Call&, grpc::ServerReaderInterface<v1::PutAudioRequest>&,
                              v1::PutAudioResponse&) {
    return not_served();
}

grpc::Status Relay::get_audio(Call&, const v1::GetAudioRequest&,
                              grpc::ServerWriterInterface<v1::SealedChunk>&) {
    return not_served();
}

grpc::Status Relay::audio_held(Call&, const v1::AudioHeldRequest&,
                               grpc::ServerWriterInterface<v1::HeldTake>&) {
    return not_served();
}

grpc::Status Relay::directory(Call&, const v1::DirectoryRequest&,
                              grpc::ServerWriterInterface<v1::DirectoryEvent>&) {
    return not_served();
}

// Neither reads a request nor writes an event, so both directions end with the returned status.
grpc::Status Relay::offer(Call&,
                          grpc::ServerReaderWriterInterface<v1::OfferEvent, v1::OfferRequest>&) {
    return not_served();
}

grpc::Status Relay::join(Call&,
                         grpc::ServerReaderWriterInterface<v1::PairEvent, v1::JoinRequest>&) {
    return not_served();
}

}  // namespace velmarin::services
