#pragma once

#include <grpcpp/server_builder.h>

namespace velmarin::services {

// The gRPC layer's settings for every listener of this server: requests are
// taken uncompressed only and responses are never compressed; the port is not
// shared with another process (no SO_REUSEPORT, so a second server on the same
// port fails to start instead of splitting the traffic); no keepalive pings.
// Message sizes keep the library's defaults: 4 MiB per request message, no
// limit on responses.
void apply_transport_settings(grpc::ServerBuilder& builder);

}  // namespace velmarin::services
