#include "server/main_services.hpp"

#include "velmarin/v1/descriptor_set.hpp"

namespace velmarin::server {

MainServices::MainServices(MainHandlers handlers, std::shared_ptr<app::TokenAuthority> tokens)
    : reflection_(v1::descriptor_set()),
      catalog_(std::move(handlers.catalog), tokens),
      transcription_(std::move(handlers.transcription), tokens),
      formatting_(std::move(handlers.formatting), tokens),
      formatting_compat_(std::move(handlers.formatting_compat), tokens),
      peering_(std::move(handlers.peering), tokens),
      session_(std::move(handlers.session)) {
    if (handlers.relay) {
        relay_.emplace(std::move(handlers.relay), tokens);
    }
}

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
