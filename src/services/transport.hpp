#pragma once

#include <grpcpp/server_builder.h>
#include <grpcpp/support/server_interceptor.h>

#include <memory>
#include <vector>

namespace velmarin::services {

// The calls one connection carries at once, announced as SETTINGS_MAX_CONCURRENT_STREAMS: a
// workstation's channel carries all its calls, which the services cap at 32, so a client queues
// its 33rd call instead of having it refused.
inline constexpr int kStreamsPerConnection = 32;
// The transport's own limit, above what the gate in front of it announces: a client that opens a
// stream past the announced limit has that stream refused by the gate, while the transport, which
// would end the whole connection for it, still has room.
inline constexpr int kTransportStreamsPerConnection = 2 * kStreamsPerConnection;

// The gRPC layer's settings for every listener of this server: requests are
// taken uncompressed only and responses are never compressed; the port is not
// shared with another process (no SO_REUSEPORT, so a second server on the same
// port fails to start instead of splitting the traffic); no keepalive pings; a
// connection carries kStreamsPerConnection calls at once (the gate announces it),
// and a client's further calls wait for one of them to end.
// Request messages over 4 MiB are refused with OUT_OF_RANGE by the services
// themselves (the library's own limit is set above that); no limit on
// responses.
// `interceptors` are run on every call after the message-size check.
void apply_transport_settings(
    grpc::ServerBuilder& builder,
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>>
        interceptors = {});

}  // namespace velmarin::services
