#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/port/client_updates.hpp"
#include "app/port/identity.hpp"
#include "app/usecase/enrol.hpp"
#include "services/session.hpp"

namespace velmarin::services {

// What a practice server tells anyone who asks who it is.
struct Introduction {
    std::string deployment_id;
    std::string ca_pem;  // empty while the practice's own certificate is in use
};

// Where Shutdown hands its drain window: room for one waiting request.
class ShutdownRequests {
  public:
    virtual ~ShutdownRequests() = default;
    virtual bool has_room() = 0;
    // Offers a window without waiting; false when one already waits or nobody receives any more.
    virtual bool try_send(std::chrono::nanoseconds window) = 0;
};

struct SessionParts {
    std::optional<Introduction> introduction;  // a practice server's; none on a sidecar
    std::shared_ptr<app::TokenAuthority> tokens;
    std::shared_ptr<app::ClientReleases> client_releases;
    std::shared_ptr<app::UpdatePolicy> update_policy;
    std::shared_ptr<ShutdownRequests> stop_requests;
    std::shared_ptr<app::Enrol> enrol;  // a practice server's; none on a sidecar
    bool sidecar = false;
};

// The Session service in both modes: a workstation learns who the server is, enrols once with the
// enrolment code and trades its secret for access tokens; the owner manages the workstations;
// installers are handed out; the client that started a sidecar may stop it. Served without the
// bearer check: only Revoke, ListDevices and Shutdown need a token, and they refuse by mode before
// they look at it.
class SessionService final : public Session {
  public:
    static constexpr std::size_t kChunkBytes = 262'144;

    explicit SessionService(SessionParts parts);

    grpc::Status introduce(Call& call, const v1::IntroduceRequest& request,
                           v1::IntroduceResponse& response) override;
    grpc::Status get_client_release(Call& call, const v1::GetClientReleaseRequest& request,
                                    v1::GetClientReleaseResponse& response) override;
    grpc::Status download_client(Call& call, const v1::DownloadClientRequest& request,
                                 grpc::ServerWriterInterface<v1::ClientChunk>& stream) override;
    grpc::Status enroll(Call& call, const v1::EnrollRequest& request,
                        v1::EnrollResponse& response) override;
    grpc::Status authenticate(Call& call, const v1::AuthenticateRequest& request,
                              v1::AuthenticateResponse& response) override;
    grpc::Status revoke(Call& call, const v1::RevokeRequest& request,
                        v1::RevokeResponse& response) override;
    grpc::Status list_devices(Call& call, const v1::ListDevicesRequest& request,
                              v1::ListDevicesResponse& response) override;
    grpc::Status shutdown(Call& call, const v1::ShutdownRequest& request,
                          v1::ShutdownResponse& response) override;

  private:
    SessionParts parts_;
};

// An enrolment refusal as a status whose message is the error's text.
grpc::Status enrol_status(const domain::EnrolError& error);

// A workstation as ListDevices shows it.
v1::DeviceRecord device_record(const domain::Device& device);

}  // namespace velmarin::services
