#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/errors.hpp"
#include "domain/identity.hpp"

namespace velmarin::app {

struct IssuedToken {
    std::string token;
    std::chrono::nanoseconds lifetime{0};  // how long it is valid

    friend bool operator==(const IssuedToken&, const IssuedToken&) = default;
};

// Issues access tokens and turns a bearer token back into who presented it. Quick and
// non-blocking: every guarded call verifies once.
class TokenAuthority {
  public:
    virtual ~TokenAuthority() = default;

    virtual std::expected<IssuedToken, domain::TokenError> issue(
        const domain::Subject& subject) = 0;
    // TokenError::Rejected for any token that is not accepted.
    virtual std::expected<domain::Subject, domain::TokenError> verify(std::string_view token) = 0;

    // A token's subject, and how much longer the token is accepted; none: for as long as the
    // authority does not withdraw it (a credential that is taken back rather than one that ends).
    struct Bearer {
        domain::Subject subject;
        std::optional<std::chrono::nanoseconds> left;
    };
    // Whether `token` is in the form this authority issues, judged without the costly part of
    // its check (a signature): a token that is not is never accepted, and costs next to nothing
    // to turn away.
    virtual bool in_form(std::string_view /*token*/) { return true; }
    // Whether `subject` still holds a credential this authority accepts without an end (one
    // taken back rather than ending, verify_bearer()'s `left` none). Asked again and again for
    // as long as a connection that carried such a credential stays open, so it costs next to
    // nothing; an authority that takes none back answers yes.
    virtual bool holds(const domain::Subject& /*subject*/) { return true; }
    // The same check as verify(), saying also how long the answer holds.
    virtual std::expected<Bearer, domain::TokenError> verify_bearer(std::string_view token) {
        auto subject = verify(token);
        if (!subject) {
            return std::unexpected(subject.error());
        }
        return Bearer{.subject = std::move(*subject), .left = std::nullopt};
    }
};

// A workstation asking to enrol, as it sent itself.
struct NewDevice {
    std::string hwid;
    std::string name;
    std::string user_hint;
    std::optional<std::string> client_version;
    std::chrono::system_clock::time_point now;  // when it enrols
};

struct EnrolledDevice {
    domain::Device device;
    std::string secret;  // handed to the workstation once; stored only as a digest
};

// The enrolled workstations.
class DeviceRegistry {
  public:
    virtual ~DeviceRegistry() = default;

    // A new active workstation with a new id and a new secret.
    virtual std::expected<EnrolledDevice, domain::StoreError> enrol(NewDevice device) = 0;
    // The workstation's new secret; it is active again.
    virtual std::expected<std::string, domain::StoreError> re_enrol(const domain::DeviceId& id) = 0;
    // Whether the secret's digest equals the stored one (compared in constant time).
    virtual std::expected<bool, domain::StoreError> check_secret(const domain::DeviceId& id,
                                                                 std::string_view secret) = 0;
    virtual std::expected<std::optional<domain::Device>, domain::StoreError> get(
        const domain::DeviceId& id) = 0;
    virtual std::expected<std::optional<domain::Device>, domain::StoreError> find_by_hwid(
        std::string_view hwid) = 0;
    // Most recently enrolled first.
    virtual std::expected<std::vector<domain::Device>, domain::StoreError> list() = 0;
    virtual std::expected<std::uint64_t, domain::StoreError> count_active() = 0;
    virtual std::expected<void, domain::StoreError> set_status(const domain::DeviceId& id,
                                                               domain::DeviceStatus status) = 0;
    // Last seen becomes `now`; the client version is replaced only when one is given.
    virtual std::expected<void, domain::StoreError> touch(
        const domain::DeviceId& id, const std::optional<std::string>& client_version,
        std::chrono::system_clock::time_point now) = 0;
};

}  // namespace velmarin::app
