#pragma once

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>

#include <memory>
#include <vector>

#include "server/call_tracker.hpp"
#include "server/socket_address.hpp"

namespace velmarin::server {

// The main gRPC listener, bound and serving.
struct Listener {
    std::unique_ptr<grpc::Server> server;
    SocketAddress local;
    std::shared_ptr<CallTracker> calls;
};

// Binds `bind` and starts serving `services`. Fails with "bind <address>" over the system's error.
Listener start_listener(const SocketAddress& bind,
                        const std::shared_ptr<grpc::ServerCredentials>& credentials,
                        const std::vector<grpc::Service*>& services);

}  // namespace velmarin::server
