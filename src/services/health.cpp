#include "services/health.hpp"

#include <grpcpp/ext/health_check_service_server_builder_option.h>
#include <grpcpp/health_check_service_interface.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "services/bearer.hpp"
#include "services/end_call.hpp"

namespace velmarin::services {

void enable_health_service() {
    grpc::EnableDefaultHealthCheckService(true);
}

void mark_serving(grpc::Server& server) {
    auto* health = server.GetHealthCheckService();
    if (health == nullptr) {
        throw std::logic_error("the server was built without the health service");
    }
    for (const char* service : {"velmarin.v1.Catalog", "velmarin.v1.Transcription"}) {
        health->SetServingStatus(service, true);
    }
}

void leave_out_health_service(grpc::ServerBuilder& builder) {
    // A null service in this option is gRPC's way to say "none for this server".
    builder.SetOption(std::make_unique<grpc::HealthCheckServiceServerBuilderOption>(nullptr));
}

namespace {

using grpc::health::v1::HealthCheckResponse;

// The server's handle on the health service: status changes and the shutdown.
class HealthControl final : public grpc::HealthCheckServiceInterface {
  public:
    explicit HealthControl(HealthService& health) : health_(health) {}
    void SetServingStatus(const std::string& service, bool serving) override {
        health_.set(service, serving);
    }
    void SetServingStatus(bool serving) override { health_.set_all(serving); }
    void Shutdown() override { health_.shut_down(); }

  private:
    HealthService& health_;
};

// How often a watch looks whether its client has left while nothing changes.
constexpr std::chrono::milliseconds kWatchPoll{500};

}  // namespace

HealthService::HealthService(std::shared_ptr<CallLimits> limits,
                             std::shared_ptr<app::TokenAuthority> tokens)
    : serving_{{"", true}}, limits_(std::move(limits)), tokens_(std::move(tokens)) {}

std::expected<CallLimits::Held, grpc::Status> HealthService::place(
    const grpc::ServerContext& context, CallLimits::Kind kind,
    std::function<void(const grpc::Status&)> end) const {
    if (!limits_) {
        return CallLimits::Held();
    }
    // A workstation's own watch is bounded with its other streams at the gate, which gives it a
    // connection's streams at once, and so is a watch without a token on its connection: neither
    // counts among its calls here, nor among those without a token while its token stands there.
    std::optional<app::TokenAuthority::Bearer> bearer;
    if (tokens_ && context.client_metadata().contains("authorization")) {
        if (auto checked = bearer_of(context, *tokens_)) {
            bearer = std::move(*checked);
        }
    }
    const auto peer = context.peer();
    return limits_->place({.kind = kind,
                           .peer = peer,
                           .caller = bearer ? std::optional(bearer->subject) : std::nullopt,
                           .left = bearer ? bearer->left : std::nullopt,
                           .health = true,
                           .end = std::move(end)});
}

HealthService::Status HealthService::status_of(const std::string& service) const {
    if (shut_down_) {
        return HealthCheckResponse::NOT_SERVING;
    }
    auto found = serving_.find(service);
    if (found == serving_.end()) {
        return HealthCheckResponse::SERVICE_UNKNOWN;
    }
    return found->second ? HealthCheckResponse::SERVING : HealthCheckResponse::NOT_SERVING;
}

grpc::Status HealthService::Check(grpc::ServerContext* context,
                                  const grpc::health::v1::HealthCheckRequest* request,
                                  HealthCheckResponse* response) {
    const auto held = place(*context, CallLimits::Kind::Quick,
                            [context](const grpc::Status& why) { end_call(*context, why); });
    if (!held) {
        return held.error();
    }
    std::lock_guard lock(mutex_);
    const auto status = status_of(request->service());
    if (status == HealthCheckResponse::SERVICE_UNKNOWN) {
        return {grpc::StatusCode::NOT_FOUND, "service name unknown"};
    }
    response->set_status(status);
    return grpc::Status::OK;
}

grpc::Status HealthService::Watch(grpc::ServerContext* context,
                                  const grpc::health::v1::HealthCheckRequest* request,
                                  grpc::ServerWriter<HealthCheckResponse>* writer) {
    // Seen at the watch's next look: waking every watch for it would hold up every call
    // without a token behind this one.
    std::atomic<bool> gave_way = false;
    const auto held = place(*context, CallLimits::Kind::Stream,
                            [&gave_way](const grpc::Status&) { gave_way = true; });
    if (!held) {
        return held.error();
    }
    std::unique_lock lock(mutex_);
    std::optional<Status> sent;
    while (!context->IsCancelled() && !gave_way) {
        const auto status = status_of(request->service());
        if (status != sent) {
            HealthCheckResponse response;
            response.set_status(status);
            lock.unlock();
            const bool written = writer->Write(response);
            lock.lock();
            if (!written) {
                break;
            }
            sent = status;
        }
        if (shut_down_) {
            break;
        }
        changed_.wait_for(lock, kWatchPoll);
    }
    return gave_way ? limits_->refusal(CallLimits::Kind::Stream) : grpc::Status::OK;
}

void HealthService::set(const std::string& service, bool serving) {
    std::lock_guard lock(mutex_);
    serving_[service] = serving;
    changed_.notify_all();
}

void HealthService::set_all(bool serving) {
    std::lock_guard lock(mutex_);
    for (auto& [name, value] : serving_) {
        value = serving;
    }
    changed_.notify_all();
}

void HealthService::shut_down() {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    changed_.notify_all();
}

void use_health_service(grpc::ServerBuilder& builder, HealthService& health) {
    builder.SetOption(std::make_unique<grpc::HealthCheckServiceServerBuilderOption>(
        std::make_unique<HealthControl>(health)));
    builder.RegisterService(&health);
}

}  // namespace velmarin::services
