#pragma once

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

namespace velmarin::services {

// Turns on gRPC's built-in grpc.health.v1 service, answering SERVING for the
// whole server (the empty service name), on every server built afterwards: the
// switch is process-wide, so call it before building the main listener.
void enable_health_service();

// Marks the services that a health probe may ask about by name as SERVING on a
// started server (velmarin.v1.Catalog, then velmarin.v1.Transcription); any
// other name is unknown to the health service.
void mark_serving(grpc::Server& server);

// A server without the health service although the process has it on (the
// peer listener serves nothing but its own two services).
void leave_out_health_service(grpc::ServerBuilder& builder);

}  // namespace velmarin::services
