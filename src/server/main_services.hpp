#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <grpcpp/impl/service_type.h>

#include "app/port/identity.hpp"
#include "services/catalog_server.hpp"
#include "services/formatting_compat_server.hpp"
#include "services/formatting_server.hpp"
#include "services/peering_server.hpp"
#include "services/reflection.hpp"
#include "services/relay_server.hpp"
#include "services/session_server.hpp"
#include "services/transcription_server.hpp"

namespace velmarin::server {

// The handlers behind the main listener's services, as the start-up sequence made them.
struct MainHandlers {
    std::shared_ptr<services::Catalog> catalog;
    std::shared_ptr<services::Transcription> transcription;
    std::shared_ptr<services::Formatting> formatting;
    std::shared_ptr<services::FormattingCompat> formatting_compat;
    std::shared_ptr<services::Peering> peering;
    std::shared_ptr<services::Session> session;
    // A practice server's only; a sidecar does not carry the Relay service.
    std::shared_ptr<services::Relay> relay;
};

// The services of the main listener: health (gRPC's own) and reflection unguarded, Session
// checking its own calls, everything else behind the bearer check with `tokens`; every call
// within its share of `limits`.
class MainServices {
  public:
    MainServices(MainHandlers handlers, std::shared_ptr<app::TokenAuthority> tokens,
                 const std::shared_ptr<services::CallLimits>& limits);

    std::vector<grpc::Service*> all();

  private:
    services::ReflectionService reflection_;
    services::CatalogServer catalog_;
    services::TranscriptionServer transcription_;
    services::FormattingServer formatting_;
    services::FormattingCompatServer formatting_compat_;
    services::PeeringServer peering_;
    services::SessionServer session_;
    std::optional<services::RelayServer> relay_;
};

}  // namespace velmarin::server
