#pragma once

#include "domain/identity.hpp"
#include "infra/admin/http.hpp"
#include "infra/admin/replies.hpp"
#include "infra/admin/surface.hpp"

// What an administrator does past the sign-in: read the overview, fetch a workstation installer,
// and act on cards, models, workstations and pairs. Each action answers JSON on its API path and a
// 303 back to the page (or a page) on its form path; ids are the raw path text, looked up, never
// used as file names.
namespace velmarin::infra::admin {

AdminResponse overview_json(const AdministrationState& state);
// The 404 and 503 are plain text whatever the caller accepts.
AdminResponse client_download(const AdministrationState& state, domain::Platform platform);
AdminResponse card_action(const AdministrationState& state, const AdminRequest& request,
                          const CardActionPath& path);
AdminResponse model_action(const AdministrationState& state, const AdminRequest& request,
                           const ModelActionPath& path);
AdminResponse revoke_workstation(const AdministrationState& state, const DeviceRevokePath& path);
// Tells neither workstation; what the relay held between the two goes with the pair.
AdminResponse break_pair(const AdministrationState& state, const PairBreakPath& path);

}  // namespace velmarin::infra::admin
