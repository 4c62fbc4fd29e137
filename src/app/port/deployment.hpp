#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmarin::app {

// How long before its authority expires a deployment asks for renewal: 90 days.
inline constexpr std::chrono::seconds kRenewalWindow{7'776'000};

// True when the authority expires at or before `now` plus 90 days; false when the expiry is
// unknown.
constexpr bool authority_renewal_due(std::optional<std::chrono::sys_seconds> expires_at,
                                     std::chrono::system_clock::time_point now) {
    return expires_at.has_value() && *expires_at - now <= kRenewalWindow;
}

// The practice server's deployment (a sidecar has none).
class DeploymentIdentity {
  public:
    virtual ~DeploymentIdentity() = default;

    virtual std::string deployment_id() const = 0;
    // The code an administrator reads off the server.
    virtual std::string enrolment_code() const = 0;
    // When the deployment's certificate authority expires.
    virtual std::optional<std::chrono::sys_seconds> authority_expires_at() const = 0;
    virtual bool renewal_due(std::chrono::system_clock::time_point now) const = 0;
};

// A second view of the deployment: the enrolment code check.
class EnrolmentPin {
  public:
    virtual ~EnrolmentPin() = default;

    // The code is well formed and its secret equals the deployment's.
    virtual bool matches(std::string_view code) const = 0;
};

}  // namespace velmarin::app
