/*
 * Fits a gRPC server to the gate: one function hands connected descriptors to the server, three
 * set channel arguments on its builder, and one edits the process's environment. The builder
 * functions have to run before the server is built.
 */
#include "server/front_door/grpc_transport.hpp"

#include <grpc/grpc.h>
#include <grpcpp/server_posix.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace velmarin::server {

Transport grpc_transport(grpc::Server& server) {
    return [&server](int fd) { grpc::AddInsecureChannelFromFd(&server, fd); };
}

void end_idle_connections(grpc::ServerBuilder& builder, std::chrono::milliseconds idle) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, int(idle.count()));
}

void read_transport_in_pieces() {
    constexpr std::string_view kChunks = "tcp_read_chunks";
    const char* set = std::getenv("GRPC_EXPERIMENTS");
    std::string experiments = set != nullptr ? set : "";
    // The name is found behind a minus too, so an operator's choice either way stands.
    if (experiments.find(kChunks) != std::string::npos) {
        return;
    }
    // The minus turns the experiment off: an unset variable becomes "-tcp_read_chunks", and "a"
    // becomes "a,-tcp_read_chunks".
    experiments += (experiments.empty() ? "-" : ",-") + std::string(kChunks);
    ::setenv("GRPC_EXPERIMENTS", experiments.c_str(), 1);
}

void bound_transport_reads(grpc::ServerBuilder& builder) {
    builder.AddChannelArgument(GRPC_ARG_TCP_READ_CHUNK_SIZE, kTransportReadPiece);
    builder.AddChannelArgument(GRPC_ARG_TCP_MAX_READ_CHUNK_SIZE, kTransportReadPiece);
}

void leave_pings_to_gate(grpc::ServerBuilder& builder) {
    // None: any number.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
}

}  // namespace velmarin::server
