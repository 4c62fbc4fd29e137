#pragma once

#include <grpcpp/server_context.h>

#include <expected>
#include <optional>
#include <string_view>

#include "app/port/identity.hpp"
#include "domain/identity.hpp"

namespace velmarin::services {

inline constexpr std::string_view kNeedsToken = "this call needs an access token";
inline constexpr std::string_view kTokenNotAccepted = "the access token was not accepted";

// The token inside an "authorization" value: the value must be visible ASCII
// (spaces and tabs allowed), begin with "Bearer " exactly as written, and the
// token is the rest with white space trimmed at both ends (it may be empty).
// Nothing when the value is not of that form.
std::optional<std::string_view> bearer_token(std::string_view authorization);

// The bearer check: the first "authorization" value of the call's metadata,
// verified by the listener's token authority. The caller's subject, or
// UNAUTHENTICATED when there is no usable value or the token is not accepted.
std::expected<domain::Subject, grpc::Status> bearer_subject(const grpc::ServerContext& context,
                                                            app::TokenAuthority& tokens);
// The same check, saying also how much longer the token is accepted.
std::expected<app::TokenAuthority::Bearer, grpc::Status> bearer_of(
    const grpc::ServerContext& context, app::TokenAuthority& tokens);

}  // namespace velmarin::services
