#pragma once

#include <expected>
#include <string_view>

#include "domain/errors.hpp"

namespace velmarin::app {

// The administrator password of a practice server.
class AdminPassword {
  public:
    virtual ~AdminPassword() = default;

    virtual bool is_set() = 0;
    // Nothing when it is the current password; WrongPassword, or Unavailable when it cannot be
    // checked.
    virtual std::expected<void, domain::AdminPasswordError> check(std::string_view password) = 0;
    // The same check asked for by `requester`, as the caller tells requesters apart: one of them
    // is not let hold every place in the queue of checks, and is told Busy instead.
    virtual std::expected<void, domain::AdminPasswordError> check_for(
        std::string_view password, [[maybe_unused]] std::string_view requester) {
        return check(password);
    }
    // The first password: AlreadyClaimed when one exists, Unusable when it breaks the rules.
    virtual std::expected<void, domain::AdminPasswordError> set(std::string_view password) = 0;
    virtual std::expected<void, domain::AdminPasswordError> change(std::string_view current,
                                                                   std::string_view next) = 0;
};

}  // namespace velmarin::app
