#pragma once

#include <memory>

#include "services/gate.hpp"
#include "services/handoff.hpp"
#include "velmarin/v1/handoff.grpc.pb.h"

namespace velmarin::services {

// The generated velmarin.v1.Handoff service, behind the bearer check with the listener's token
// authority, handing every call to its handler. With `limits`, each paired workstation holds its
// own share of the listener's calls, so one that floods cannot take the threads of the others.
class HandoffServer final : public v1::Handoff::Service {
  public:
    HandoffServer(std::shared_ptr<Handoff> handler, std::shared_ptr<app::TokenAuthority> tokens,
                  std::shared_ptr<CallLimits> limits = nullptr);

    grpc::Status Deliver(grpc::ServerContext* context, const v1::DeliverRequest* request,
                         v1::DeliverResponse* response) override;
    grpc::Status FetchAudio(grpc::ServerContext* context, const v1::FetchAudioRequest* request,
                            grpc::ServerWriter<v1::AudioChunkOut>* stream) override;
    grpc::Status RequestRecall(grpc::ServerContext* context,
                               const v1::RequestRecallRequest* request,
                               v1::RequestRecallResponse* response) override;
    grpc::Status Unpair(grpc::ServerContext* context, const v1::UnpairRequest* request,
                        v1::UnpairResponse* response) override;
    grpc::Status Ping(grpc::ServerContext* context, const v1::PingRequest* request,
                      v1::PingResponse* response) override;

  private:
    std::shared_ptr<Handoff> handler_;
    Gate gate_;
};

}  // namespace velmarin::services
