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

// Leaves the pings a client sends to the gate, which bounds them with the rest of its frames that
// open nothing and says why when it ends a connection for them: the transport would otherwise end
// one that pings a few times between two answers, with nothing but its own GOAWAY.
void leave_pings_to_gate(grpc::ServerBuilder& builder);

}  // namespace velmarin::server
