#include "services/health.hpp"

#include <grpcpp/ext/health_check_service_server_builder_option.h>
#include <grpcpp/health_check_service_interface.h>

#include <memory>

namespace velmarin::services {

void enable_health_service() {
    grpc::EnableDefaultHealthCheckService(true);
}

void leave_out_health_service(grpc::ServerBuilder& builder) {
    // A null service in this option is gRPC's way to say "none for this server".
    builder.SetOption(std::make_unique<grpc::HealthCheckServiceServerBuilderOption>(nullptr));
}

}  // namespace velmarin::services
