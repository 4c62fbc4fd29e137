/*
 * Turns a call's metadata into a verified caller: bearer_of finds the header, bearer_token cuts
 * the token out of it, and the token authority judges it. bearer_subject is the same path with all
 * but the subject dropped. A missing and a malformed header get the same answer; a token the
 * authority turns down gets another.
 */
#include "services/bearer.hpp"

#include <string>

namespace velmarin::services {
namespace {

constexpr std::string_view kScheme = "Bearer ";

bool header_text(std::string_view value) {
    // Read as unsigned, so a byte such as 0xC3 is 195 and fails the upper bound. An empty value
    // passes here and fails on the scheme instead.
    for (const unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) {
            return false;
        }
    }
    return true;
}

bool blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

grpc::Status unauthenticated(std::string_view message) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, std::string(message));
}

}  // namespace

std::optional<std::string_view> bearer_token(std::string_view authorization) {
    if (!header_text(authorization) || !authorization.starts_with(kScheme)) {
        return std::nullopt;
    }
    // The result is a view into the argument, valid only as long as its storage: "Bearer  abc "
    // gives "abc" without a copy.
    return trimmed(authorization.substr(kScheme.size()));
}

std::expected<domain::Subject, grpc::Status> bearer_subject(const grpc::ServerContext& context,
                                                            app::TokenAuthority& tokens) {
    auto bearer = bearer_of(context, tokens);
    if (!bearer) {
        return std::unexpected(std::move(bearer.error()));
    }
    return std::move(bearer->subject);
}

std::expected<app::TokenAuthority::Bearer, grpc::Status> bearer_of(
    const grpc::ServerContext& context, app::TokenAuthority& tokens) {
    const auto& metadata = context.client_metadata();
    const auto found = metadata.equal_range("authorization");
    if (found.first == found.second) {
        return std::unexpected(unauthenticated(kNeedsToken));
    }
    // gRPC's string_ref need not end in a null, hence the explicit size.
    const auto& value = found.first->second;
    const auto token = bearer_token(std::string_view(value.data(), value.size()));
    if (!token) {
        return std::unexpected(unauthenticated(kNeedsToken));
    }
    auto bearer = tokens.verify_bearer(*token);
    if (!bearer) {
        // The authority's own error is not passed on to the caller.
        return std::unexpected(unauthenticated(kTokenNotAccepted));
    }
    return std::move(*bearer);
}

}  // namespace velmarin::services
