#pragma once

#include <optional>
#include <string_view>

#include "infra/admin/http.hpp"
#include "infra/admin/surface.hpp"

namespace velmarin::infra::admin {

// Every reply of the admin surface: the probes without sign-in, then for /admin the change
// guard, the administration state, Basic sign-in and the routes. Never fails.
AdminResponse route_admin_request(const std::optional<PeerAddress>& peer,
                                  const AdminRequest& request, const AdminSurface& surface);

// A sec-fetch-site value other than "none" or "same-origin"; an absent header is not.
bool is_cross_site(const std::optional<std::string>& sec_fetch_site);

// For a client that sends no sec-fetch-site: whether its Origin, or else its Referer, names the
// host and port the request was sent to (the Host header). Neither, or "null", does not.
bool comes_from_this_host(const AdminRequest& request);

}  // namespace velmarin::infra::admin
