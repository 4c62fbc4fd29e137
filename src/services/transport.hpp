#pragma once

#include <grpcpp/server_builder.h>
#include <grpcpp/support/server_interceptor.h>

#include <memory>
#include <vector>

namespace velmarin::services {

// HTTP/2's own advice for the least a server should allow; well above the calls one workstation
// may hold, and far fewer than the thousands one connection could otherwise open.
inline constexpr int kStreamsPerConnection = 100;

// The gRPC layer's settings for every listener of this server: requests are
// taken uncompressed only and responses are never compressed; the port is not
// shared with another process (no SO_REUSEPORT, so a second server on the same
// port fails to start instead of splitting the traffic); no keepalive pings; a
// connection carries kStreamsPerConnection calls at once, and a client's further
// calls wait for one of them to end.
// Request messages over 4 MiB are refused with OUT_OF_RANGE by the services
// themselves (the library's own limit is set above that); no limit on
// responses.
// `interceptors` are run on every call after the message-size check.
void apply_transport_settings(
    grpc::ServerBuilder& builder,
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>>
        interceptors = {});

}  // namespace velmarin::services
