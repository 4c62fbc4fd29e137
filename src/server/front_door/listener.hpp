#pragma once

#include <grpcpp/server.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "app/port/identity.hpp"
#include "server/call_tracker.hpp"
#include "server/front_door/acceptor.hpp"
#include "server/front_door/connection_shares.hpp"
#include "server/front_door/grpc_transport.hpp"
#include "server/front_door/http2_gate.hpp"
#include "server/front_door/socket_address.hpp"
#include "services/call_limits.hpp"
#include "services/health.hpp"

namespace velmarin::server {

// The main gRPC listener, bound and serving.
struct Listener {
    // Destroyed after the server, which answers health through it; gRPC's own when null.
    std::unique_ptr<services::HealthService> health_service;
    std::unique_ptr<grpc::Server> server;
    SocketAddress local;
    std::shared_ptr<CallTracker> calls;
    // Checks every connection for the server; goes before it.
    std::unique_ptr<Http2Gate> gate;
    // Our own accept loop, which hands the connections to the gate; goes first.
    std::unique_ptr<Acceptor> acceptor;
};

// What the listener's calls may hold of the process's threads.
struct ListenerLimits {
    // Threads serving calls at once; more calls are refused with RESOURCE_EXHAUSTED. None: no cap.
    std::optional<int> call_threads;
    // The shares of those threads that the services hand out; none: no shares.
    std::shared_ptr<services::CallLimits> calls;
    // The connections it holds, and how long one may stay idle once its calls have ended.
    ConnectionLimits connections = kMainConnections;
    std::chrono::milliseconds connection_idle = kConnectionIdle;
    // The listener's token authority: the gate counts a call that carries one of its tokens
    // against its workstation; none: every call counts as one without a token.
    std::shared_ptr<app::TokenAuthority> tokens;
};

// Binds `bind` and starts serving `services`, over TLS with `tls` or else in plain HTTP/2. Our own
// accept loop takes the connections, which outlasts a moment without free descriptors, and our
// own gate checks what clients send before the transport sees it. Fails with "bind <address>"
// over the system's error.
Listener start_listener(const SocketAddress& bind, std::shared_ptr<ssl_ctx_st> tls,
                        const std::vector<grpc::Service*>& services, const ListenerLimits& limits);

}  // namespace velmarin::server
