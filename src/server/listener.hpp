#pragma once

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "server/acceptor.hpp"
#include "server/call_tracker.hpp"
#include "server/socket_address.hpp"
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
    // Our own accept loop, for a listener in plain HTTP/2; none when gRPC's own accepts.
    std::unique_ptr<Acceptor> acceptor;
};

// What the listener's calls may hold of the process's threads.
struct ListenerLimits {
    // Threads serving calls at once; more calls are refused with RESOURCE_EXHAUSTED. None: no cap.
    std::optional<int> call_threads;
    // The shares of those threads that the services hand out; none: no shares.
    std::shared_ptr<services::CallLimits> calls;
};

// Binds `bind` and starts serving `services`. Fails with "bind <address>" over the system's error.
Listener start_listener(const SocketAddress& bind,
                        const std::shared_ptr<grpc::ServerCredentials>& credentials,
                        const std::vector<grpc::Service*>& services, const ListenerLimits& limits);

// The same in plain HTTP/2, with connections taken by our own accept loop, which outlasts a
// moment without free descriptors.
Listener start_plain_listener(const SocketAddress& bind,
                              const std::vector<grpc::Service*>& services,
                              const ListenerLimits& limits);

}  // namespace velmarin::server
