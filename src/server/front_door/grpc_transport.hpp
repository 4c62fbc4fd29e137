#pragma once

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <chrono>

#include "server/front_door/http2_gate.hpp"

namespace velmarin::server {

// The gate's transport for a gRPC server, which serves each connection handed to it as one of its
// own. `server` must outlive the gate.
Transport grpc_transport(grpc::Server& server);

// How long a connection whose calls have all ended may stay idle before the transport ends it
// (GOAWAY, then the close): a workstation that dictates again after a longer pause connects again,
// in milliseconds, and a client that called once and went quiet holds no descriptors for long.
inline constexpr std::chrono::milliseconds kConnectionIdle{std::chrono::minutes(5)};

// Has the transport of `builder`'s server end connections idle for `idle`.
void end_idle_connections(grpc::ServerBuilder& builder, std::chrono::milliseconds idle);

}  // namespace velmarin::server
