/*
 * Gathers the gRPC service objects a test wants to host into one struct, built from handlers the
 * test supplies. The servers live inside the struct and are handed out as plain pointers, so a
 * test builds it first, registers the list, and keeps the struct until the host has shut down.
 */
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <vector>

#include "app/port/identity.hpp"
#include "services/catalog_server.hpp"
#include "services/formatting_compat_server.hpp"
#include "services/formatting_server.hpp"
#include "services/handoff_server.hpp"
#include "services/pairing_server.hpp"
#include "services/peering_server.hpp"
#include "services/relay_server.hpp"
#include "services/session_server.hpp"
#include "services/transcription_server.hpp"

namespace velmarin::services::testing_support {

// The nine service servers over one handler each, the checked ones behind one
// token authority.
struct Servers {
    // Session and pairing take their handler alone; the other seven are also given `tokens`.
    // Inside the initializers a name such as `catalog` means the parameter and not the member, so
    // each std::move acts on the argument.
    Servers(const std::shared_ptr<app::TokenAuthority>& tokens,
            std::shared_ptr<Transcription> transcription, std::shared_ptr<Formatting> formatting,
            std::shared_ptr<FormattingCompat> formatting_compat, std::shared_ptr<Catalog> catalog,
            std::shared_ptr<Session> session, std::shared_ptr<Pairing> pairing,
            std::shared_ptr<Handoff> handoff, std::shared_ptr<Peering> peering,
            std::shared_ptr<Relay> relay)
        : transcription(std::move(transcription), tokens),
          formatting(std::move(formatting), tokens),
          formatting_compat(std::move(formatting_compat), tokens),
          catalog(std::move(catalog), tokens),
          session(std::move(session)),
          pairing(std::move(pairing)),
          handoff(std::move(handoff), tokens),
          peering(std::move(peering), tokens),
          relay(std::move(relay), tokens) {}

    // The pointers are borrowed and dangle once this object is gone.
    std::vector<grpc::Service*> all() {
        return {&transcription, &formatting, &formatting_compat, &catalog, &session,
                &pairing,       &handoff,    &peering,           &relay};
    }

    TranscriptionServer transcription;
    FormattingServer formatting;
    FormattingCompatServer formatting_compat;
    CatalogServer catalog;
    SessionServer session;
    PairingServer pairing;
    HandoffServer handoff;
    PeeringServer peering;
    RelayServer relay;
};

}  // namespace velmarin::services::testing_support
