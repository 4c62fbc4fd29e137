#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/port/admin_password.hpp"
#include "app/port/client_updates.hpp"
#include "app/port/readiness.hpp"
#include "app/port/relay.hpp"
#include "app/usecase/administer.hpp"
#include "app/usecase/arrange_cards.hpp"
#include "app/usecase/curate_models.hpp"
#include "app/usecase/enrol.hpp"
#include "app/usecase/relay.hpp"
#include "infra/admin/setup_code.hpp"
#include "infra/admin/sign_in_throttle.hpp"
#include "infra/installs.hpp"
#include "infra/metrics.hpp"

namespace velmarin::infra::admin {

// What a practice server administers; a sidecar has none.
struct AdministrationState {
    std::string data_dir;
    std::shared_ptr<const app::Administer> administer;
    std::shared_ptr<app::AdminPassword> password;
    // The code a first-run claim must carry; none once a password existed at start.
    std::shared_ptr<const SetupCode> setup_code;
    // What the actions work on.
    std::shared_ptr<app::Enrol> enrol;
    std::shared_ptr<app::ClientReleases> clients;
    std::shared_ptr<app::UpdatePolicy> updates;
    std::shared_ptr<app::CurateModels> models;
    std::shared_ptr<Installs> installs;
    // None when the server has no cards to arrange.
    std::shared_ptr<app::ArrangeCards> cards;
    // Both none when the server carries no reports between workstations. A pair is broken
    // through the relay's rules, which also drop the audio held between the two.
    std::shared_ptr<app::RelayStore> relay_store;
    std::shared_ptr<const app::RelayUseCase> relay;
    // Wrong passwords per address, shared by every connection.
    std::shared_ptr<SignInThrottle> sign_ins = std::make_shared<SignInThrottle>();
};

// The state every admin connection shares, made once at start-up and only read afterwards; the
// ports behind it do their own locking.
struct AdminSurface {
    std::optional<AdministrationState> administration;
    std::shared_ptr<const Metrics> metrics;
    std::shared_ptr<const app::ReadinessProbe> readiness;
};

}  // namespace velmarin::infra::admin
