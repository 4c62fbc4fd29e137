/*
 * Gives each Handoff operation a default body that ignores its arguments and returns the shared
 * not-served status, so a handler overrides only what it serves.
 */
#include "services/handoff.hpp"

#include "services/not_served.hpp"

namespace velmarin::services {

grpc::Status Handoff::deliver(Call&, const v1::DeliverRequest&, v1::DeliverResponse&) {
    return not_served();
}

// Nothing is written to the stream, so the client gets the status without a chunk before it.
grpc::Status Handoff::fetch_audio(Call&, const v1::FetchAudioRequest&,
                                  grpc::ServerWriterInterface<v1::AudioChunkOut>&) {
    return not_served();
}

grpc::Status Handoff::request_recall(Call&, const v1::RequestRecallRequest&,
                                     v1::RequestRecallResponse&) {
    return not_served();
}

grpc::Status Handoff::unpair(Call&, const v1::UnpairRequest&, v1::UnpairResponse&) {
    return not_served();
}

grpc::Status Handoff::ping(Call&, const v1::PingRequest&, v1::PingResponse&) {
    return not_served();
}

}  // namespace velmarin::services
