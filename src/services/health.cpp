#include "services/health.hpp"

#include <grpcpp/ext/health_check_service_server_builder_option.h>
#include <grpcpp/health_check_service_interface.h>

#include <memory>
#include <stdexcept>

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

}  // namespace velmarin::services
