#pragma once

#include <memory>

#include "services/gate.hpp"
#include "services/session.hpp"
#include "velmarin/v1/session.grpc.pb.h"

namespace velmarin::services {

// The generated velmarin.v1.Session service, without the bearer check, handing every call to its
// handler.
class SessionServer final : public v1::Session::Service {
  public:
    explicit SessionServer(std::shared_ptr<Session> handler);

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
    Gate gate_;
};

}  // namespace velmarin::services
