#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/port/clock.hpp"
#include "app/port/identity.hpp"
#include "infra/identity/openssl.hpp"

namespace velmarin::infra {

// A practice server's token authority: 15-minute access tokens in the JSON Web Signature
// compact form, signed with ES256 by the deployment's session signing key, audience the
// deployment id. Verifying needs no store and no lock: a revoked workstation simply gets no
// new token. Keys are read once; issue and verify run on any thread at once.
class SessionTokens final : public app::TokenAuthority {
  public:
    static constexpr std::chrono::seconds kLifetime{900};
    // How far past its end a token is still taken, for clocks that disagree a little.
    static constexpr std::chrono::seconds kLeeway{30};

    // Fails with "the signing key is not usable: <cause>".
    static std::expected<std::shared_ptr<SessionTokens>, std::string> make(
        std::string_view signing_key_pem, std::string deployment_id,
        std::shared_ptr<const app::Clock> clock = std::make_shared<app::SystemClock>(),
        std::chrono::seconds lifetime = kLifetime);

    std::expected<app::IssuedToken, domain::TokenError> issue(
        const domain::Subject& subject) override;
    // Any failure at all is TokenError::Rejected.
    std::expected<domain::Subject, domain::TokenError> verify(std::string_view token) override;
    // Accepted until the end of the second its expiry and the leeway name.
    std::expected<Bearer, domain::TokenError> verify_bearer(std::string_view token) override;
    // Three parts, an ES256 header, this deployment's audience and an expiry not past: all but
    // the signature.
    bool in_form(std::string_view token) override;

  private:
    // A token's parts, its claims read and found good, its signature not yet checked.
    struct Read {
        std::string_view signed_part;
        std::string signature;
        domain::Subject subject;
        std::uint64_t end;  // whole seconds since the epoch from which it is no longer taken
    };
    std::optional<Read> read_token(std::string_view token,
                                   std::chrono::system_clock::time_point now) const;

    SessionTokens(ossl::Pkey signing, ossl::Pkey verifying, std::string audience,
                  std::shared_ptr<const app::Clock> clock, std::chrono::seconds lifetime);

    ossl::Pkey signing_;
    ossl::Pkey verifying_;
    std::string audience_;
    std::shared_ptr<const app::Clock> clock_;
    std::chrono::seconds lifetime_;
};

// Base64url (RFC 4648 section 5) without padding.
std::string base64url_encode(std::string_view bytes);
// Strict: only the Base64url alphabet, no padding, and unused trailing bits zero, so a token
// has exactly one spelling. nullopt otherwise.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace velmarin::infra
