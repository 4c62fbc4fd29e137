#pragma once

#include <grpcpp/support/sync_stream.h>

#include "services/call.hpp"
#include "velmarin/v1/handoff.pb.h"

namespace velmarin::services {

// What a paired peer may do, on the peer listener, behind the paired peers' tokens.
// One operation per method of velmarin.v1.Handoff, in schema order; each answers
// UNIMPLEMENTED until the subsystem that serves it overrides it.
class Handoff {
  public:
    virtual ~Handoff() = default;

    virtual grpc::Status deliver(Call&, const v1::DeliverRequest&, v1::DeliverResponse&);
    virtual grpc::Status fetch_audio(Call&, const v1::FetchAudioRequest&,
                                     grpc::ServerWriterInterface<v1::AudioChunkOut>&);
    virtual grpc::Status request_recall(Call&, const v1::RequestRecallRequest&,
                                        v1::RequestRecallResponse&);
    virtual grpc::Status unpair(Call&, const v1::UnpairRequest&, v1::UnpairResponse&);
    virtual grpc::Status ping(Call&, const v1::PingRequest&, v1::PingResponse&);
};

}  // namespace velmarin::services
