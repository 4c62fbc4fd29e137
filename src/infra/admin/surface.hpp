#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/port/admin_password.hpp"
#include "app/port/readiness.hpp"
#include "app/usecase/administer.hpp"
#include "infra/admin/setup_code.hpp"
#include "infra/metrics.hpp"

namespace velmarin::infra::admin {

// What a practice server administers; a sidecar has none.
struct AdministrationState {
    std::string data_dir;
    std::shared_ptr<const app::Administer> administer;
    std::shared_ptr<app::AdminPassword> password;
    // The code a first-run claim must carry; none once a password existed at start.
    std::shared_ptr<const SetupCode> setup_code;
};

// The state every admin connection shares, made once at start-up and only read afterwards; the
// ports behind it do their own locking.
struct AdminSurface {
    std::optional<AdministrationState> administration;
    std::shared_ptr<const Metrics> metrics;
    std::shared_ptr<const app::ReadinessProbe> readiness;
};

}  // namespace velmarin::infra::admin
