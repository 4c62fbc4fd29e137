#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "app/port/admin_password.hpp"

namespace velmarin::app::testing {

// The administrator password in memory, with the system's rules and refusals.
class FakeAdminPassword final : public AdminPassword {
  public:
    FakeAdminPassword() = default;
    explicit FakeAdminPassword(std::string password) : password_(std::move(password)) {}

    bool is_set() override {
        std::lock_guard lock(mutex_);
        return password_.has_value();
    }
    std::expected<void, domain::AdminPasswordError> check(std::string_view password) override {
        std::lock_guard lock(mutex_);
        if (check_failure_) {
            return std::unexpected(*check_failure_);
        }
        if (!password_ || *password_ != password) {
            return std::unexpected(domain::AdminPasswordError::wrong_password());
        }
        return {};
    }
    std::expected<void, domain::AdminPasswordError> set(std::string_view password) override {
        std::lock_guard lock(mutex_);
        if (password_) {
            return std::unexpected(domain::AdminPasswordError::already_claimed());
        }
        if (auto unusable = domain::check_password_rules(password)) {
            return std::unexpected(*unusable);
        }
        password_ = std::string(password);
        return {};
    }
    std::expected<void, domain::AdminPasswordError> change(std::string_view current,
                                                           std::string_view next) override {
        std::lock_guard lock(mutex_);
        if (change_failure_) {
            return std::unexpected(*change_failure_);
        }
        if (!password_ || *password_ != current) {
            return std::unexpected(domain::AdminPasswordError::wrong_password());
        }
        if (auto unusable = domain::check_password_rules(next)) {
            return std::unexpected(*unusable);
        }
        password_ = std::string(next);
        return {};
    }

    // Test control: as if the password store were replaced by one holding `password`.
    void reset(std::optional<std::string> password) {
        std::lock_guard lock(mutex_);
        password_ = std::move(password);
    }

    // Test control: every change answers `error`, as a store that cannot be written would.
    void fail_changes(domain::AdminPasswordError error) {
        std::lock_guard lock(mutex_);
        change_failure_ = std::move(error);
    }

    // Test control: every check answers `error`, as a store that cannot be read would.
    void fail_checks(domain::AdminPasswordError error) {
        std::lock_guard lock(mutex_);
        check_failure_ = std::move(error);
    }

  private:
    std::mutex mutex_;
    std::optional<std::string> password_;
    std::optional<domain::AdminPasswordError> change_failure_;
    std::optional<domain::AdminPasswordError> check_failure_;
};

}  // namespace velmarin::app::testing
