#pragma once

#include <memory>

#include "services/gate.hpp"
#include "services/peering.hpp"
#include "velmarin/v1/peering.grpc.pb.h"

namespace velmarin::services {

// The generated velmarin.v1.Peering service, behind the bearer check with the listener's token
// authority, handing every call to its handler.
class PeeringServer final : public v1::Peering::Service {
  public:
    PeeringServer(std::shared_ptr<Peering> handler, std::shared_ptr<app::TokenAuthority> tokens);

    grpc::Status Enable(grpc::ServerContext* context, const v1::EnableRequest* request,
                        v1::EnableResponse* response) override;
    grpc::Status Disable(grpc::ServerContext* context, const v1::DisableRequest* request,
                         v1::DisableResponse* response) override;
    grpc::Status OpenWindow(grpc::ServerContext* context, const v1::OpenWindowRequest* request,
                            grpc::ServerWriter<v1::WindowEvent>* stream) override;
    grpc::Status SetPeers(grpc::ServerContext* context, const v1::SetPeersRequest* request,
                          v1::SetPeersResponse* response) override;
    grpc::Status Inbound(grpc::ServerContext* context, const v1::InboundRequest* request,
                         grpc::ServerWriter<v1::InboundEvent>* stream) override;
    grpc::Status CompleteDelivery(grpc::ServerContext* context,
                                  const v1::CompleteDeliveryRequest* request,
                                  v1::CompleteDeliveryResponse* response) override;
    grpc::Status CompleteRecall(grpc::ServerContext* context,
                                const v1::CompleteRecallRequest* request,
                                v1::CompleteRecallResponse* response) override;
    grpc::Status PushAudio(grpc::ServerContext* context, grpc::ServerReader<v1::AudioReply>* stream,
                           v1::PushAudioResponse* response) override;
    grpc::Status Browse(grpc::ServerContext* context, const v1::BrowseRequest* request,
                        grpc::ServerWriter<v1::Discovered>* stream) override;

  private:
    std::shared_ptr<Peering> handler_;
    Gate gate_;
};

}  // namespace velmarin::services
