#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <memory>

#include "services/gate.hpp"
#include "services/peering.hpp"
#include "velmarin/v1/peering.grpc.pb.h"

namespace velmarin::services {

// The generated velmarin.v1.Peering service, behind the bearer check with the listener's token
// authority, handing every call to its handler.
class PeeringServer final : public v1::Peering::Service {
  public:
    PeeringServer(std::shared_ptr<Peering> handler, std::shared_ptr<app::TokenAuthority> tokens,
                  std::shared_ptr<CallLimits> limits = nullptr);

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
    grpc::Status Browse(grpc::ServerContext* context, const v1::BrowseRequest* request,
                        grpc::ServerWriter<v1::Discovered>* stream) override;

    // Read raw and parsed here, so a chunk that does not decode fails the take it belongs to
    // instead of passing for the client's end of it.
    grpc::Status push_audio(grpc::ServerContext* context, grpc::ServerReader<grpc::ByteBuffer>& raw,
                            v1::PushAudioResponse& response);

  private:
    std::shared_ptr<Peering> handler_;
    Gate gate_;
};

}  // namespace velmarin::services
