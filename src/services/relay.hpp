/*
 * The interface through which relay calls reach whatever serves them. The parameters show how a
 * call streams: a request and a response by reference for a single exchange, a writer where the
 * server streams, a reader where the client does, and a reader-writer for both. The returned
 * status ends the call. The operations are virtual with a default body instead of pure, so an
 * implementation may override just some of them.
 */
#pragma once

#include <grpcpp/support/sync_stream.h>

#include "services/call.hpp"
#include "velmarin/v1/relay.pb.h"

namespace velmarin::services {

// Sharing between the enrolled workstations of a practice server.
// One operation per method of velmarin.v1.Relay, in schema order; each answers
// UNIMPLEMENTED until the subsystem that serves it overrides it.
class Relay {
  public:
    // Virtual, so that an implementation can be destroyed through a pointer to Relay.
    virtual ~Relay() = default;

    virtual grpc::Status attach(Call&, const v1::AttachRequest&,
                                grpc::ServerWriterInterface<v1::InboundEvent>&);
    virtual grpc::Status complete_delivery(Call&, const v1::CompleteDeliveryRequest&,
                                           v1::CompleteDeliveryResponse&);
    virtual grpc::Status complete_recall(Call&, const v1::CompleteRecallRequest&,
                                         v1::CompleteRecallResponse&);
    virtual grpc::Status deliver(Call&, const v1::RelayDeliverRequest&, v1::DeliverResponse&);
    virtual grpc::Status request_recall(Call&, const v1::RelayRecallRequest&,
                                        v1::RequestRecallResponse&);
    virtual grpc::Status unpair(Call&, const v1::RelayUnpairRequest&, v1::UnpairResponse&);
    virtual grpc::Status ping(Call&, const v1::RelayPingRequest&, v1::PingResponse&);
    virtual grpc::Status put_audio(Call&, grpc::ServerReaderInterface<v1::PutAudioRequest>&,
                                   v1::PutAudioResponse&);
    virtual grpc::Status get_audio(Call&, const v1::GetAudioRequest&,
                                   grpc::ServerWriterInterface<v1::SealedChunk>&);
    virtual grpc::Status audio_held(Call&, const v1::AudioHeldRequest&,
                                    grpc::ServerWriterInterface<v1::HeldTake>&);
    virtual grpc::Status directory(Call&, const v1::DirectoryRequest&,
                                   grpc::ServerWriterInterface<v1::DirectoryEvent>&);
    // The first type of the stream is what the server writes and the second what it reads:
    // OfferEvent goes out, OfferRequest comes in.
    virtual grpc::Status offer(
        Call&, grpc::ServerReaderWriterInterface<v1::OfferEvent, v1::OfferRequest>&);
    virtual grpc::Status join(Call&,
                              grpc::ServerReaderWriterInterface<v1::PairEvent, v1::JoinRequest>&);
};

}  // namespace velmarin::services
