#include "server/listener.hpp"

#include <grpcpp/server_builder.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "server/error_chain.hpp"
#include "services/health.hpp"
#include "services/transport.hpp"

namespace velmarin::server {

namespace {

// gRPC reports a failed bind only in its log; a trial bind gives the system's reason.
void check_bindable(const SocketAddress& address) {
    sockaddr_storage storage{};
    auto length = address.to_sockaddr(storage);
    int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::system_error(errno, std::system_category());
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int result = ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length);
    int error = errno;
    ::close(fd);
    if (result != 0) {
        throw std::system_error(error, std::system_category());
    }
}

}  // namespace

Listener start_listener(const SocketAddress& bind,
                        const std::shared_ptr<grpc::ServerCredentials>& credentials,
                        const std::vector<grpc::Service*>& services) {
    try {
        check_bindable(bind);
    } catch (const std::exception&) {
        rethrow_with_context("bind " + bind.to_string());
    }
    services::enable_health_service();
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort(bind.to_string(), credentials, &port);
    services::apply_transport_settings(builder);
    auto calls = std::make_shared<CallTracker>();
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> counting;
    counting.push_back(calls->interceptor_factory());
    builder.experimental().SetInterceptorCreators(std::move(counting));
    for (auto* service : services) {
        builder.RegisterService(service);
    }
    auto server = builder.BuildAndStart();
    if (!server || port == 0) {
        try {
            throw StartupError("the gRPC server could not listen there");
        } catch (const std::exception&) {
            rethrow_with_context("bind " + bind.to_string());
        }
    }
    services::mark_serving(*server);
    return Listener{std::move(server), bind.with_port(std::uint16_t(port)), std::move(calls)};
}

}  // namespace velmarin::server
