#pragma once

#include <grpcpp/support/sync_stream.h>

#include "services/call.hpp"
#include "velmarin/v1/peering.pb.h"

namespace velmarin::services {

// The sidecar's own client driving peer sharing.
// One operation per method of velmarin.v1.Peering, in schema order; each answers
// UNIMPLEMENTED until the subsystem that serves it overrides it.
class Peering {
  public:
    virtual ~Peering() = default;

    virtual grpc::Status enable(Call&, const v1::EnableRequest&, v1::EnableResponse&);
    virtual grpc::Status disable(Call&, const v1::DisableRequest&, v1::DisableResponse&);
    virtual grpc::Status open_window(Call&, const v1::OpenWindowRequest&,
                                     grpc::ServerWriterInterface<v1::WindowEvent>&);
    virtual grpc::Status set_peers(Call&, const v1::SetPeersRequest&, v1::SetPeersResponse&);
    virtual grpc::Status inbound(Call&, const v1::InboundRequest&,
                                 grpc::ServerWriterInterface<v1::InboundEvent>&);
    virtual grpc::Status complete_delivery(Call&, const v1::CompleteDeliveryRequest&,
                                           v1::CompleteDeliveryResponse&);
    virtual grpc::Status complete_recall(Call&, const v1::CompleteRecallRequest&,
                                         v1::CompleteRecallResponse&);
    virtual grpc::Status push_audio(Call&, grpc::ServerReaderInterface<v1::AudioReply>&,
                                    v1::PushAudioResponse&);
    virtual grpc::Status browse(Call&, const v1::BrowseRequest&,
                                grpc::ServerWriterInterface<v1::Discovered>&);
};

}  // namespace velmarin::services
