#include "server/front_door/grpc_transport.hpp"

#include <grpcpp/server_posix.h>

namespace velmarin::server {

Transport grpc_transport(grpc::Server& server) {
    return [&server](int fd) { grpc::AddInsecureChannelFromFd(&server, fd); };
}

}  // namespace velmarin::server
