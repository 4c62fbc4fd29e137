#pragma once

#include <grpcpp/support/sync_stream.h>

#include "services/call.hpp"
#include "velmarin/v1/session.pb.h"

namespace velmarin::services {

// Enrolment, access tokens, installers for workstations and the sidecar's shutdown. Served without
// the bearer check: Revoke, ListDevices and Shutdown refuse by mode first and then make the check
// themselves (require_owner), so their handler holds the token authority.
// One operation per method of velmarin.v1.Session, in schema order; each answers
// UNIMPLEMENTED until the subsystem that serves it overrides it.
class Session {
  public:
    virtual ~Session() = default;

    virtual grpc::Status introduce(Call&, const v1::IntroduceRequest&, v1::IntroduceResponse&);
    virtual grpc::Status get_client_release(Call&, const v1::GetClientReleaseRequest&,
                                            v1::GetClientReleaseResponse&);
    virtual grpc::Status download_client(Call&, const v1::DownloadClientRequest&,
                                         grpc::ServerWriterInterface<v1::ClientChunk>&);
    virtual grpc::Status enroll(Call&, const v1::EnrollRequest&, v1::EnrollResponse&);
    virtual grpc::Status authenticate(Call&, const v1::AuthenticateRequest&,
                                      v1::AuthenticateResponse&);
    virtual grpc::Status revoke(Call&, const v1::RevokeRequest&, v1::RevokeResponse&);
    virtual grpc::Status list_devices(Call&, const v1::ListDevicesRequest&,
                                      v1::ListDevicesResponse&);
    virtual grpc::Status shutdown(Call&, const v1::ShutdownRequest&, v1::ShutdownResponse&);
};

}  // namespace velmarin::services
