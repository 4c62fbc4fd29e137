#pragma once

#include <grpcpp/server.h>

#include "server/front_door/http2_gate.hpp"

namespace velmarin::server {

// The gate's transport for a gRPC server, which serves each connection handed to it as one of its
// own. `server` must outlive the gate.
Transport grpc_transport(grpc::Server& server);

}  // namespace velmarin::server
