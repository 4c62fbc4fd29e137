#include "server/front_door/listener.hpp"

#include <grpcpp/resource_quota.h>
#include <grpcpp/server_builder.h>

#include "server/error_chain.hpp"
#include "server/front_door/grpc_transport.hpp"
#include "services/health.hpp"
#include "services/transport.hpp"

namespace velmarin::server {

namespace {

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
    end_idle_connections(builder, limits.connection_idle);
    leave_pings_to_gate(builder);
    bound_transport_reads(builder);
    for (auto* service : services) {
        builder.RegisterService(service);
    }
    return calls;
}

}  // namespace

Listener start_listener(const SocketAddress& bind, std::shared_ptr<ssl_ctx_st> tls,
                        const std::vector<grpc::Service*>& services, const ListenerLimits& limits) {
    auto acceptor = std::make_unique<Acceptor>(bind);
    // Health on the synchronous API here too: gRPC's built-in one runs on its callback machinery,
    // which brings a TLS server down at the first health call beside our interceptors.
    auto health = std::make_unique<services::HealthService>(limits.calls, limits.tokens);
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
    auto gate = std::make_unique<Http2Gate>(grpc_transport(*server), std::move(tls),
                                            GateSettings{.tokens = check_with(limits.tokens),
                                                         .token_form = form_with(limits.tokens),
                                                         .parties = parties_with(limits.tokens),
                                                         .connections = limits.connections});
    acceptor->start(
        [gate = gate.get()](int fd, const SocketAddress& peer) { return gate->take(fd, peer); });
    const auto local = acceptor->local();
    return Listener{.health_service = std::move(health),
                    .server = std::move(server),
                    .local = local,
                    .calls = std::move(calls),
                    .gate = std::move(gate),
                    .acceptor = std::move(acceptor)};
}

}  // namespace velmarin::server
