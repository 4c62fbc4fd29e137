#pragma once

#include <optional>

#include "infra/admin/http.hpp"
#include "infra/admin/surface.hpp"

namespace velmarin::infra::admin {

// The first administrator password of a new deployment, set from the first-run form or its API
// twin. Refusals follow the caller's accept header (JSON or the first-run page again).
AdminResponse claim_admin(const AdministrationState& state, const AdminRequest& request, bool api,
                          const std::optional<PeerAddress>& peer);

}  // namespace velmarin::infra::admin
