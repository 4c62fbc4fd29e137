/*
 * Builds the gRPC services of the main listener from their handlers and lists them for
 * registration. The constructor hands each service its handler along with the shared token
 * authority and call limits, and all() gives out pointers to the services, which stay members of
 * this object. Relay is the one optional service: it exists, and is listed, only if a handler for
 * it was supplied.
 */
#include "server/main_services.hpp"

#include "velmarin/v1/descriptor_set.hpp"

namespace velmarin::server {

// Each handler is moved out of its own field, so handlers.relay is still intact when the body
// tests it. Reflection and Session are given no token authority; the other services each get a
// share of it.
MainServices::MainServices(MainHandlers handlers, std::shared_ptr<app::TokenAuthority> tokens,
                           const std::shared_ptr<services::CallLimits>& limits)
    : reflection_(v1::descriptor_set(), limits),
      catalog_(std::move(handlers.catalog), tokens, limits),
      transcription_(std::move(handlers.transcription), tokens, limits),
      formatting_(std::move(handlers.formatting), tokens, limits),
      formatting_compat_(std::move(handlers.formatting_compat), tokens, limits),
      peering_(std::move(handlers.peering), tokens, limits),
      session_(std::move(handlers.session), limits) {
    // A null handler leaves relay_ empty, so the service is left out altogether instead of being
    // built around nothing.
    if (handlers.relay) {
        relay_.emplace(std::move(handlers.relay), tokens, limits);
    }
}

// The pointers refer to members and gRPC does not take ownership of a registered service, so this
// object must stay alive and in place for as long as a server uses them.
std::vector<grpc::Service*> MainServices::all() {
    std::vector<grpc::Service*> services = {&reflection_, &catalog_,           &transcription_,
                                            &formatting_, &formatting_compat_, &peering_,
                                            &session_};
    if (relay_) {
        services.push_back(&*relay_);
    }
    return services;
}

}  // namespace velmarin::server
