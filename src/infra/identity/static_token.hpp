#pragma once

#include <string>

#include "app/port/identity.hpp"
#include "domain/sensitive.hpp"

namespace velmarin::infra {

// A sidecar's token authority: the one token the workstation that started it handed over, which
// names the local owner. An empty token accepts nobody.
class StaticToken final : public app::TokenAuthority {
  public:
    explicit StaticToken(domain::Sensitive token);

    std::expected<app::IssuedToken, domain::TokenError> issue(
        const domain::Subject& subject) override;
    std::expected<domain::Subject, domain::TokenError> verify(std::string_view token) override;

  private:
    domain::Sensitive token_;
};

}  // namespace velmarin::infra
