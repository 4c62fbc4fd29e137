#include "server/front_door/grpc_transport.hpp"

#include <grpc/grpc.h>
#include <grpcpp/server_posix.h>

namespace velmarin::server {

Transport grpc_transport(grpc::Server& server) {
    return [&server](int fd) { grpc::AddInsecureChannelFromFd(&server, fd); };
}

void end_idle_connections(grpc::ServerBuilder& builder, std::chrono::milliseconds idle) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, int(idle.count()));
}

void leave_pings_to_gate(grpc::ServerBuilder& builder) {
    // None: any number.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
}

}  // namespace velmarin::server
