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

// The most the transport reads of a connection at once: the gate passes a client's bytes in such
// pieces. The transport reads into buffers sized by how much it found waiting at its last reads
// and keeps the unread end of the last for the connection's next read, so a connection whose
// client had sent large requests held 64 to 128 KiB there between them, for as long as it lived
// (a thousand such connections, over 100 MB). Read in these pieces it holds one at most; a
// request's message, until its call is served, is counted by the gate.
inline constexpr int kTransportReadPiece = 16 * 1024;

// Once, at the start, before gRPC is first used: has the transport size its reads as
// bound_transport_reads says. Debian's gRPC reads in chunks of 64 KiB by default (its experiment
// "tcp_read_chunks"), which pass over that bound; an operator's own GRPC_EXPERIMENTS that names
// the experiment is left as it is.
void read_transport_in_pieces();

// Has the transport of `builder`'s server read at most kTransportReadPiece at once.
void bound_transport_reads(grpc::ServerBuilder& builder);

}  // namespace velmarin::server
