#include "services/transport.hpp"

#include <grpc/compression.h>
#include <grpc/grpc.h>

#include <limits>

namespace velmarin::services {

void apply_transport_settings(grpc::ServerBuilder& builder) {
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
    builder.SetDefaultCompressionAlgorithm(GRPC_COMPRESS_NONE);
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, std::numeric_limits<int>::max());
}

}  // namespace velmarin::services
