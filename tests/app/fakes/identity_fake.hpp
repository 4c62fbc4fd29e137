/*
 * Replaces device enrolment and token issue with predictable versions in memory. The registry
 * keeps devices in one list and their secrets in a map under the same id; the token authority
 * remembers the subjects it issued for and recognises tokens by rebuilding their text. Each class
 * guards its own state with its own mutex, and the two share nothing. Prepared failures are
 * checked before any device or secret changes, so a failed operation leaves both as they were.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/port/identity.hpp"

namespace velmarin::app::testing {

// The enrolled workstations in memory: ids "device-1", "device-2", ..., secrets "secret-1",
// "secret-2", ... in the order they are handed out. Any operation can be told to fail.
class FakeDeviceRegistry final : public DeviceRegistry {
  public:
    // Keys for `fail`, one for each port operation, so that one can fail while the others keep
    // working.
    enum class Op {
        Enrol,
        ReEnrol,
        CheckSecret,
        Get,
        FindByHwid,
        List,
        CountActive,
        SetStatus,
        Touch
    };

    // One recorded `touch` call with its arguments as given, the time not yet rounded to seconds.
    struct Touch {
        domain::DeviceId id;
        std::optional<std::string> client_version;
        std::chrono::system_clock::time_point now;
    };

    std::expected<EnrolledDevice, domain::StoreError> enrol(NewDevice device) override {
        std::lock_guard lock(mutex_);
        if (auto e = failure(Op::Enrol)) {
            return std::unexpected(*e);
        }
        // Ids and secrets are counted separately: after one enrolment and one re-enrolment the
        // next device is "device-2" with "secret-3". The hardware id is not checked for
        // duplicates, so enrolling it twice makes two devices.
        domain::Device d{domain::DeviceId("device-" + std::to_string(++ids_)),
                         std::move(device.hwid),
                         std::move(device.name),
                         std::move(device.user_hint),
                         domain::DeviceStatus::Active,
                         std::chrono::floor<std::chrono::seconds>(device.now),
                         std::nullopt,
                         std::move(device.client_version)};
        auto secret = next_secret();
        secrets_[d.id] = secret;
        // Inserted at the front to keep the newest first, and copied here because `d` is moved
        // into the result afterwards.
        devices_.insert(devices_.begin(), d);
        return EnrolledDevice{std::move(d), std::move(secret)};
    }

    std::expected<std::string, domain::StoreError> re_enrol(const domain::DeviceId& id) override {
        std::lock_guard lock(mutex_);
        if (auto e = failure(Op::ReEnrol)) {
            return std::unexpected(*e);
        }
        auto* d = find(id);
        if (d == nullptr) {
            return std::unexpected(domain::StoreError::no_such_device(id));
        }
        // Makes the device active again whatever its status was, and the new secret replaces the
        // old one, which stops matching.
        d->status = domain::DeviceStatus::Active;
        auto secret = next_secret();
        secrets_[id] = secret;
        return secret;
    }

    std::expected<bool, domain::StoreError> check_secret(const domain::DeviceId& id,
                                                         std::string_view secret) override {
        std::lock_guard lock(mutex_);
        if (auto e = failure(Op::CheckSecret)) {
            return std::unexpected(*e);
        }
        auto found = secrets_.find(id);
        // An unknown device answers false, not an error. The status plays no part, so the secret
        // of a device that is not active still matches.
        return found != secrets_.end() && found->second == secret;
    }

    std::expected<std::optional<domain::Device>, domain::StoreError> get(
        const domain::DeviceId& id) override {
        std::lock_guard lock(mutex_);
        if (auto e = failure(Op::Get)) {
            return std::unexpected(*e);
        }
        auto* d = find(id);
        // A missing device is an empty result here, whereas `re_enrol` and `set_status` treat it
        // as an error.
        return d == nullptr ? std::nullopt : std::optional(*d);
    }

    std::expected<std::optional<domain::Device>, domain::StoreError> find_by_hwid(
        std::string_view hwid) override {
        std::lock_guard lock(mutex_);
        if (auto e = failure(Op::FindByHwid)) {
            return std::unexpected(*e);
        }
        // With several devices on one hardware id this finds the latest enrolled, as the list is
        // newest first.
        auto found = std::ranges::find(devices_, hwid, &domain::Device::hwid);
        return found == devices_.end() ? std::nullopt : std::optional(*found);
    }

    std::expected<std::vector<domain::Device>, domain::StoreError> list() override {
        std::lock_guard lock(mutex_);
        if (auto e = failure(Op::List)) {
            return std::unexpected(*e);
        }
        return devices_;
    }

    std::expected<std::uint64_t, domain::StoreError> count_active() override {
        std::lock_guard lock(mutex_);
        if (auto e = failure(Op::CountActive)) {
            return std::unexpected(*e);
        }
        return static_cast<std::uint64_t>(
            std::ranges::count(devices_, domain::DeviceStatus::Active, &domain::Device::status));
    }

    std::expected<void, domain::StoreError> set_status(const domain::DeviceId& id,
                                                       domain::DeviceStatus status) override {
        std::lock_guard lock(mutex_);
        if (auto e = failure(Op::SetStatus)) {
            return std::unexpected(*e);
        }
        auto* d = find(id);
        if (d == nullptr) {
            return std::unexpected(domain::StoreError::no_such_device(id));
        }
        d->status = status;
        return {};
    }

    std::expected<void, domain::StoreError> touch(
        const domain::DeviceId& id, const std::optional<std::string>& client_version,
        std::chrono::system_clock::time_point now) override {
        std::lock_guard lock(mutex_);
        // Recorded before anything can fail, so `touches` also holds refused calls and those for
        // unknown devices.
        touches_.push_back(Touch{id, client_version, now});
        if (auto e = failure(Op::Touch)) {
            return std::unexpected(*e);
        }
        // An unknown id is passed over and the call still succeeds.
        if (auto* d = find(id)) {
            d->last_seen_at = std::chrono::floor<std::chrono::seconds>(now);
            // Without a reported version the last known one stays.
            if (client_version) {
                d->client_version = client_version;
            }
        }
        return {};
    }

    // The error stays in force for every later call of that operation; calling again replaces it,
    // and nothing here removes it.
    void fail(Op op, domain::StoreError error) {
        std::lock_guard lock(mutex_);
        failures_[op] = std::move(error);
    }
    // For a test's own checks: looks the device up without going through the failures prepared for
    // `get`.
    std::optional<domain::Device> device(const domain::DeviceId& id) {
        std::lock_guard lock(mutex_);
        auto* d = find(id);
        return d == nullptr ? std::nullopt : std::optional(*d);
    }
    std::vector<Touch> touches() const {
        std::lock_guard lock(mutex_);
        return touches_;
    }

  private:
    // Expects the caller to hold the mutex, as do `find` and `next_secret`; locking again here
    // would deadlock, since the mutex is not recursive.
    std::optional<domain::StoreError> failure(Op op) const {
        auto found = failures_.find(op);
        return found == failures_.end() ? std::nullopt : std::optional(found->second);
    }
    // The pointer leads into `devices_`, so use it only under the lock and not past an enrolment,
    // which shifts the elements.
    domain::Device* find(const domain::DeviceId& id) {
        auto found = std::ranges::find(devices_, id, &domain::Device::id);
        return found == devices_.end() ? nullptr : &*found;
    }
    std::string next_secret() { return "secret-" + std::to_string(++secrets_made_); }

    mutable std::mutex mutex_;
    std::vector<domain::Device> devices_;  // most recently enrolled first
    std::map<domain::DeviceId, std::string> secrets_;
    std::map<Op, domain::StoreError> failures_;
    std::vector<Touch> touches_;
    int ids_ = 0;
    int secrets_made_ = 0;
};

// Issues "token-for-" and the subject's text, valid for 900 s, unless told to fail.
class FakeTokenAuthority final : public TokenAuthority {
  public:
    std::expected<IssuedToken, domain::TokenError> issue(const domain::Subject& subject) override {
        std::lock_guard lock(mutex_);
        if (failure_) {
            return std::unexpected(*failure_);
        }
        // Reached only on success, so a refused subject is not remembered and its token would not
        // verify.
        issued_.push_back(subject);
        return IssuedToken{"token-for-" + subject.to_text(), std::chrono::seconds{900}};
    }
    std::expected<domain::Subject, domain::TokenError> verify(std::string_view token) override {
        std::lock_guard lock(mutex_);
        // Accepts the token of any subject issued so far. Neither the prepared failure nor the
        // stated lifetime is consulted, so earlier tokens keep verifying after `fail`.
        for (const auto& subject : issued_) {
            if (token == "token-for-" + subject.to_text()) {
                return subject;
            }
        }
        return std::unexpected(domain::TokenError::rejected());
    }

    // Affects `issue` alone, until it is called with nothing, which makes issuing work again.
    void fail(std::optional<domain::TokenError> error) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(error);
    }
    std::vector<domain::Subject> issued() const {
        std::lock_guard lock(mutex_);
        return issued_;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<domain::TokenError> failure_;
    std::vector<domain::Subject> issued_;
};

}  // namespace velmarin::app::testing
