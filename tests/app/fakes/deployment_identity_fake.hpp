#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/port/deployment.hpp"

namespace velmarin::app {

// A deployment whose authority expires when the test says. Renewal is due once the expiry is at
// most 90 days away.
class DeploymentIdentityFake final : public DeploymentIdentity {
  public:
    std::string deployment_id() const override { return id; }
    std::string enrolment_code() const override { return code; }
    std::optional<std::chrono::sys_seconds> authority_expires_at() const override {
        return expires_at;
    }
    bool renewal_due(std::chrono::system_clock::time_point now) const override {
        renewal_asked.push_back(now);
        return expires_at.has_value() && *expires_at <= now + kRenewalWindow;
    }

    std::string id = "dep-test";
    std::string code = "ABCD-EFGH-JKLM";
    std::optional<std::chrono::sys_seconds> expires_at;
    mutable std::vector<std::chrono::system_clock::time_point> renewal_asked;
};

}  // namespace velmarin::app
