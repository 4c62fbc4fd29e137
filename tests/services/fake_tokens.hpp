#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/port/identity.hpp"

namespace velmarin::services::testing_support {

// Accepts the token "good" as an enrolled workstation, "owner" as the owner, and
// "peer" and "other-peer" as two paired peers, and records every token it was shown.
class FakeTokens final : public app::TokenAuthority {
  public:
    static domain::Subject subject() { return domain::Subject::device(domain::DeviceId("d1")); }

    std::expected<app::IssuedToken, domain::TokenError> issue(const domain::Subject&) override {
        return app::IssuedToken{"good", std::chrono::seconds(900)};
    }

    std::expected<domain::Subject, domain::TokenError> verify(std::string_view token) override {
        std::lock_guard lock(mutex_);
        presented.emplace_back(token);
        if (token == "good") {
            return subject();
        }
        if (token == "owner") {
            return domain::Subject::owner();
        }
        if (token == "peer") {
            return domain::Subject::peer(domain::PeerId("p1"));
        }
        if (token == "other-peer") {
            return domain::Subject::peer(domain::PeerId("p2"));
        }
        return std::unexpected(domain::TokenError::rejected());
    }

    std::vector<std::string> presented;

  private:
    std::mutex mutex_;
};

}  // namespace velmarin::services::testing_support
