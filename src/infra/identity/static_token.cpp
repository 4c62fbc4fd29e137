/*
 * Hands out and checks one fixed token: issue returns the held text whoever the subject is, and
 * verify answers a matching text with the owner subject.
 */
#include "infra/identity/static_token.hpp"

#include <chrono>

namespace velmarin::infra {

namespace {

// 365 days of 86,400 seconds. It is only reported to the caller: verify consults no clock.
constexpr std::chrono::seconds kLifetime{31'536'000};

}  // namespace

StaticToken::StaticToken(domain::Sensitive token) : token_(std::move(token)) {}

std::expected<app::IssuedToken, domain::TokenError> StaticToken::issue(const domain::Subject&) {
    return app::IssuedToken{token_.expose(), kLifetime};
}

std::expected<domain::Subject, domain::TokenError> StaticToken::verify(std::string_view token) {
    const std::string& expected = token_.expose();
    // Without the empty check, an empty candidate would match an empty held token, since the loop
    // below would run zero times.
    if (expected.empty() || token.size() != expected.size()) {
        return std::unexpected(domain::TokenError::rejected());
    }
    // Every byte is compared, so the time taken does not tell where a guess went wrong.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < token.size(); ++i) {
        difference |= static_cast<unsigned char>(token[i] ^ expected[i]);
    }
    if (difference != 0) {
        return std::unexpected(domain::TokenError::rejected());
    }
    return domain::Subject::owner();
}

}  // namespace velmarin::infra
