#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "app/port/deployment.hpp"

namespace velmarin::app::testing {

// A deployment with a fixed id and enrolment code; a presented code matches when it is the same
// text.
class FakeDeployment final : public DeploymentIdentity, public EnrolmentPin {
  public:
    FakeDeployment(std::string id, std::string code) : id_(std::move(id)), code_(std::move(code)) {}

    std::string deployment_id() const override { return id_; }
    std::string enrolment_code() const override { return code_; }
    std::optional<std::chrono::sys_seconds> authority_expires_at() const override {
        return expires_at_;
    }
    bool renewal_due(std::chrono::system_clock::time_point now) const override {
        return authority_renewal_due(expires_at_, now);
    }
    bool matches(std::string_view code) const override { return code == code_; }

    std::optional<std::chrono::sys_seconds> expires_at_;

  private:
    std::string id_;
    std::string code_;
};

}  // namespace velmarin::app::testing
