#pragma once

#include <memory>

#include "app/port/identity.hpp"
#include "server/stop_requests.hpp"
#include "services/session.hpp"

namespace velmarin::server {

// The Session service of this server. Shutdown lets the client that started a sidecar stop it
// with a drain window; the other methods answer as the plain handler does until their subsystem
// serves them.
class SessionHandler final : public services::Session {
  public:
    SessionHandler(bool sidecar, std::shared_ptr<app::TokenAuthority> tokens,
                   std::shared_ptr<StopRequests> stop_requests);

    grpc::Status shutdown(services::Call& call, const v1::ShutdownRequest& request,
                          v1::ShutdownResponse& response) override;

  private:
    bool sidecar_;
    std::shared_ptr<app::TokenAuthority> tokens_;
    std::shared_ptr<StopRequests> stop_requests_;
};

}  // namespace velmarin::server
