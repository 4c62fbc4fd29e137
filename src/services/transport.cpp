#include "services/transport.hpp"

#include <grpc/compression.h>
#include <grpc/grpc.h>

#include <limits>

#include "services/message_limit.hpp"

namespace velmarin::services {

void apply_transport_settings(
    grpc::ServerBuilder& builder,
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>>
        interceptors) {
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
    builder.SetDefaultCompressionAlgorithm(GRPC_COMPRESS_NONE);
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, std::numeric_limits<int>::max());
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kTransportStreamsPerConnection);
    builder.SetMaxReceiveMessageSize(kTransportReceiveLimit);
    interceptors.insert(interceptors.begin(), message_limit_interceptor());
    builder.experimental().SetInterceptorCreators(std::move(interceptors));
}

}  // namespace velmarin::services
