#pragma once

#include <memory>

#include "services/gate.hpp"
#include "services/session.hpp"
#include "velmarin/v1/session.grpc.pb.h"

namespace velmarin::services {

// The generated velmarin.v1.Session service, without the bearer check, handing every call to its
// handler. The calls that take no token hold a place among the listener's calls without a token
// when it has `limits`, and a download that its client stops reading ends at their idle limit;
// Revoke, ListDevices and Shutdown check their token first thing and hold no such place.
class SessionServer final : public v1::Session::Service {
  public:
    explicit SessionServer(std::shared_ptr<Session> handler,
                           std::shared_ptr<CallLimits> limits = nullptr);

    grpc::Status Introduce(grpc::ServerContext* context, const v1::IntroduceRequest* request,
                           v1::IntroduceResponse* response) override;
    grpc::Status GetClientRelease(grpc::ServerContext* context,
                                  const v1::GetClientReleaseRequest* request,
                                  v1::GetClientReleaseResponse* response) override;
    grpc::Status DownloadClient(grpc::ServerContext* context,
                                const v1::DownloadClientRequest* request,
                                grpc::ServerWriter<v1::ClientChunk>* stream) override;
    grpc::Status Enroll(grpc::ServerContext* context, const v1::EnrollRequest* request,
                        v1::EnrollResponse* response) override;
    grpc::Status Authenticate(grpc::ServerContext* context, const v1::AuthenticateRequest* request,
                              v1::AuthenticateResponse* response) override;
    grpc::Status Revoke(grpc::ServerContext* context, const v1::RevokeRequest* request,
                        v1::RevokeResponse* response) override;
    grpc::Status ListDevices(grpc::ServerContext* context, const v1::ListDevicesRequest* request,
                             v1::ListDevicesResponse* response) override;
    grpc::Status Shutdown(grpc::ServerContext* context, const v1::ShutdownRequest* request,
                          v1::ShutdownResponse* response) override;

  private:
    std::shared_ptr<Session> handler_;
    std::shared_ptr<CallLimits> limits_;
    Gate gate_;        // the calls without a token
    Gate owner_gate_;  // the calls that check the owner's token themselves
};

}  // namespace velmarin::services
