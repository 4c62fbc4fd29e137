#pragma once

#include "infra/admin/http.hpp"
#include "infra/admin/surface.hpp"

// The settings and the administrator password, changed from the admin page or the API. Each
// checks its fields before it calls a port, so a refusal stores nothing.
namespace velmarin::infra::admin {

// check=on turns the daily release check on; anything else turns it off.
AdminResponse set_update_check(const AdministrationState& state, const AdminRequest& request,
                               bool api);
// announce=on tells workstations about newer installers; anything else stops it.
AdminResponse set_update_announcement(const AdministrationState& state, const AdminRequest& request,
                                      bool api);
// on=auto, processor or a card id (none or empty: auto); confirm=yes lets the change take the
// last speech card.
AdminResponse set_formatting_card(const AdministrationState& state, const AdminRequest& request,
                                  bool api);
// current, new and confirm, as a form. Nothing of the passwords is logged.
AdminResponse change_admin_password(const AdministrationState& state, const AdminRequest& request,
                                    bool api);

}  // namespace velmarin::infra::admin
