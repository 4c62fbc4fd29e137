/*
 * Gives each operation of the Peering interface a default body that ignores its arguments and
 * returns the status from not_served(). PeeringServer calls through the base type, so a handler
 * that overrides only some operations can still be created and still answers the rest.
 */
#include "services/peering.hpp"

#include "services/not_served.hpp"

namespace velmarin::services {

grpc::Status Peering::enable(Call&, const v1::EnableRequest&, v1::EnableResponse&) {
    return not_served();
}

grpc::Status Peering::disable(Call&, const v1::DisableRequest&, v1::DisableResponse&) {
    return not_served();
}

// Returns without writing to the stream, so the caller gets a status and no events.
grpc::Status Peering::open_window(Call&, const v1::OpenWindowRequest&,
                                  grpc::ServerWriterInterface<v1::WindowEvent>&) {
    return not_served();
}

grpc::Status Peering::set_peers(Call&, const v1::SetPeersRequest&, v1::SetPeersResponse&) {
    return not_served();
}

grpc::Status Peering::inbound(Call&, const v1::InboundRequest&,
                              grpc::ServerWriterInterface<v1::InboundEvent>&) {
    return not_served();
}

grpc::Status Peering::complete_delivery(Call&, const v1::CompleteDeliveryRequest&,
                                        v1::CompleteDeliveryResponse&) {
    return not_served();
}

grpc::Status Peering::complete_recall(Call&, const v1::CompleteRecallRequest&,
                                      v1::CompleteRecallResponse&) {
    return not_served();
}

// Returns before reading from the stream, so no reply is consumed here.
grpc::Status Peering::push_audio(Call&, grpc::ServerReaderInterface<v1::AudioReply>&,
                                 v1::PushAudioResponse&) {
    return not_served();
}

grpc::Status Peering::browse(Call&, const v1::BrowseRequest&,
                             grpc::ServerWriterInterface<v1::Discovered>&) {
    return not_served();
}

}  // namespace velmarin::services
