#pragma once

#include <grpcpp/server_context.h>

#include <expected>

#include "app/port/identity.hpp"

namespace velmarin::services {

// The check that Session's Revoke, ListDevices and Shutdown make themselves,
// after their mode check: the bearer check on the call's own metadata, then
// only the owner may go on; a workstation or a paired peer is refused with
// PERMISSION_DENIED.
std::expected<void, grpc::Status> require_owner(const grpc::ServerContext& context,
                                                app::TokenAuthority& tokens);

}  // namespace velmarin::services
