#pragma once

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/port/identity.hpp"
#include "grpc/health/v1/health.grpc.pb.h"
#include "services/call_limits.hpp"

namespace velmarin::services {

// Turns on gRPC's built-in grpc.health.v1 service, answering SERVING for the
// whole server (the empty service name), on every server built afterwards: the
// switch is process-wide, so call it before building the main listener.
void enable_health_service();

// Marks the services that a health probe may ask about by name as SERVING on a
// started server (velmarin.v1.Catalog, then velmarin.v1.Transcription); any
// other name is unknown to the health service.
void mark_serving(grpc::Server& server);

// grpc.health.v1 on the synchronous API. gRPC's built-in health service runs on its callback
// machinery, which the connections our own accept loop hands to the server do not reach; this
// one answers on every connection. It starts with the whole server (the empty name) serving.
// Anybody may ask and watch without a token, and each watch holds one of the server's threads for
// as long as its client keeps it open, so with `limits` every call holds a place among the
// listener's calls without a token, a watch as a stream; beyond them calls are refused. A call
// that carries a token `tokens` accepts, or comes on a connection that carries one, holds none of
// those places while that token stands: a workstation's own watch is bounded with its other
// streams at the gate, and never waits on strangers' streams. A watch that
// gives way to a newcomer ends with the refusal a newcomer would hear, not as cancelled: its
// client learns the server is full, as it would have had it come last.
class HealthService final : public grpc::health::v1::Health::Service {
  public:
    explicit HealthService(std::shared_ptr<CallLimits> limits = nullptr,
                           std::shared_ptr<app::TokenAuthority> tokens = nullptr);

    grpc::Status Check(grpc::ServerContext* context,
                       const grpc::health::v1::HealthCheckRequest* request,
                       grpc::health::v1::HealthCheckResponse* response) override;
    // Sends the status now and again at every change, until the client leaves or the server
    // stops; a name nobody set is SERVICE_UNKNOWN.
    grpc::Status Watch(grpc::ServerContext* context,
                       const grpc::health::v1::HealthCheckRequest* request,
                       grpc::ServerWriter<grpc::health::v1::HealthCheckResponse>* writer) override;

    void set(const std::string& service, bool serving);
    void set_all(bool serving);
    // Everything NOT_SERVING for good, and every watch ends.
    void shut_down();

  private:
    using Status = grpc::health::v1::HealthCheckResponse::ServingStatus;
    Status status_of(const std::string& service) const;
    // The place the call holds while it runs; `end` ends it should it have to give way.
    std::expected<CallLimits::Held, grpc::Status> place(
        const grpc::ServerContext& context, CallLimits::Kind kind,
        std::function<void(const grpc::Status&)> end) const;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, bool> serving_;
    bool shut_down_ = false;
    const std::shared_ptr<CallLimits> limits_;
    const std::shared_ptr<app::TokenAuthority> tokens_;
};

// Builds the server with `health` as its health service in place of gRPC's own; the server's
// GetHealthCheckService (and so mark_serving) then reaches it, and the server's shutdown ends its
// watches. `health` must outlive the server.
void use_health_service(grpc::ServerBuilder& builder, HealthService& health);

// A server without the health service although the process has it on (the
// peer listener serves nothing but its own two services).
void leave_out_health_service(grpc::ServerBuilder& builder);

}  // namespace velmarin::services
