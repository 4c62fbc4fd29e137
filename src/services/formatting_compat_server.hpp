#pragma once

#include <memory>

#include "services/formatting_compat.hpp"
#include "services/gate.hpp"
#include "velmarin/v1/formatting_compat.grpc.pb.h"

namespace velmarin::services {

// The generated velmarin.v1.FormattingCompat service, behind the bearer check with the listener's
// token authority, handing every call to its handler.
class FormattingCompatServer final : public v1::FormattingCompat::Service {
  public:
    FormattingCompatServer(std::shared_ptr<FormattingCompat> handler,
                           std::shared_ptr<app::TokenAuthority> tokens,
                           std::shared_ptr<CallLimits> limits = nullptr);

    grpc::Status Complete(grpc::ServerContext* context, const v1::CompleteRequest* request,
                          v1::CompleteResponse* response) override;

  private:
    std::shared_ptr<FormattingCompat> handler_;
    Gate gate_;
};

}  // namespace velmarin::services
