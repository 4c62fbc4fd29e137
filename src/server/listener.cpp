#include "server/listener.hpp"

#include <grpcpp/resource_quota.h>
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

// Registers `services` on `builder` with the transport settings and the cap on the calls'
// threads; answers the tracker that counts their calls.
std::shared_ptr<CallTracker> serve_counted(grpc::ServerBuilder& builder,
                                           const std::vector<grpc::Service*>& services,
                                           const ListenerLimits& limits) {
    if (limits.call_threads) {
        // Beyond it gRPC answers RESOURCE_EXHAUSTED instead of starting a thread that the task
        // limit might refuse to the rest of the server.
        grpc::ResourceQuota quota("main listener");
        quota.SetMaxThreads(*limits.call_threads);
        builder.SetResourceQuota(quota);
    }
    auto calls = std::make_shared<CallTracker>(limits.calls);
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> counting;
    counting.push_back(calls->interceptor_factory());
    services::apply_transport_settings(builder, std::move(counting));
    for (auto* service : services) {
        builder.RegisterService(service);
    }
    return calls;
}

}  // namespace

Listener start_listener(const SocketAddress& bind,
                        const std::shared_ptr<grpc::ServerCredentials>& credentials,
                        const std::vector<grpc::Service*>& services, const ListenerLimits& limits) {
    try {
        check_bindable(bind);
    } catch (const std::exception&) {
        rethrow_with_context("bind " + bind.to_string());
    }
    // Health on the synchronous API here too: gRPC's built-in one runs on its callback machinery,
    // which brings a TLS server down at the first health call beside our interceptors.
    auto health = std::make_unique<services::HealthService>(limits.calls);
    grpc::ServerBuilder builder;
    services::use_health_service(builder, *health);
    int port = 0;
    builder.AddListeningPort(bind.to_string(), credentials, &port);
    auto calls = serve_counted(builder, services, limits);
    auto server = builder.BuildAndStart();
    if (!server || port == 0) {
        try {
            throw StartupError("the gRPC server could not listen there");
        } catch (const std::exception&) {
            rethrow_with_context("bind " + bind.to_string());
        }
    }
    services::mark_serving(*server);
    return Listener{.health_service = std::move(health),
                    .server = std::move(server),
                    .local = bind.with_port(std::uint16_t(port)),
                    .calls = std::move(calls),
                    .acceptor = nullptr};
}

Listener start_plain_listener(const SocketAddress& bind,
                              const std::vector<grpc::Service*>& services,
                              const ListenerLimits& limits) {
    auto acceptor = std::make_unique<Acceptor>(bind);
    auto health = std::make_unique<services::HealthService>(limits.calls);
    grpc::ServerBuilder builder;
    services::use_health_service(builder, *health);
    auto calls = serve_counted(builder, services, limits);
    auto server = builder.BuildAndStart();
    if (!server) {
        try {
            throw StartupError("the gRPC server could not be started");
        } catch (const std::exception&) {
            rethrow_with_context("bind " + bind.to_string());
        }
    }
    services::mark_serving(*server);
    acceptor->start(*server);
    const auto local = acceptor->local();
    return Listener{.health_service = std::move(health),
                    .server = std::move(server),
                    .local = local,
                    .calls = std::move(calls),
                    .acceptor = std::move(acceptor)};
}

}  // namespace velmarin::server
