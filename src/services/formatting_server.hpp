#pragma once

#include <memory>

#include "services/formatting.hpp"
#include "services/gate.hpp"
#include "velmarin/v1/formatting.grpc.pb.h"

namespace velmarin::services {

// The generated velmarin.v1.Formatting service, behind the bearer check with the listener's token
// authority, handing every call to its handler.
class FormattingServer final : public v1::Formatting::Service {
  public:
    FormattingServer(std::shared_ptr<Formatting> handler,
                     std::shared_ptr<app::TokenAuthority> tokens,
                     std::shared_ptr<CallLimits> limits = nullptr);

    grpc::Status PrepareModel(grpc::ServerContext* context, const v1::PrepareModelRequest* request,
                              grpc::ServerWriter<v1::PrepareModelEvent>* stream) override;
    grpc::Status LabelSegments(grpc::ServerContext* context,
                               const v1::LabelSegmentsRequest* request,
                               v1::LabelSegmentsResponse* response) override;

  private:
    std::shared_ptr<Formatting> handler_;
    Gate gate_;
};

}  // namespace velmarin::services
