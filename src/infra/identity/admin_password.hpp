#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/port/admin_password.hpp"
#include "app/port/clock.hpp"
#include "app/sync/named_lock.hpp"
#include "domain/errors.hpp"

namespace velmarin::infra {

class Store;

// The argon2id PHC string ($argon2id$v=19$m=19456,t=2,p=1$salt$hash) of a password with a new
// 16-byte salt; the error is the hashing library's text.
std::expected<std::string, std::string> hash_admin_password(std::string_view password);

// Turns for the argon2id computations: each takes 19 MiB, so at most two run at once and a few
// more wait; past that a caller is turned away at once rather than queued without end.
class HashingTurns {
  public:
    static constexpr std::size_t kRunning = 2;
    static constexpr std::size_t kWaiting = 8;

    // False when the queue is full.
    bool take();
    void give_back();

  private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::size_t running_ = 0;
    std::size_t waiting_ = 0;
};

// The administrator password of a practice server, kept only as an argon2id hash in the settings
// row "admin_password". A row that cannot be read counts as a password that nothing matches, so a
// failing database lets nobody in and never offers the first-run page.
class AdminPasswordStore final : public app::AdminPassword {
  public:
    AdminPasswordStore(std::shared_ptr<Store> store, std::shared_ptr<const app::Clock> clock);

    bool is_set() override;
    // WrongPassword for a password that does not match (or a stored hash that does not parse);
    // Unavailable when the store cannot be read or too many checks are under way, which is no
    // verdict on the password.
    std::expected<void, domain::AdminPasswordError> check(std::string_view password) override;
    // Claims the first password.
    std::expected<void, domain::AdminPasswordError> set(std::string_view password) override;
    std::expected<void, domain::AdminPasswordError> change(std::string_view current,
                                                           std::string_view next) override;

    // The stored hash; none when no password is set, empty when the row could not be read.
    std::optional<std::string> read_admin_password_hash();
    // The hash to store for a password; nothing is written.
    std::expected<std::string, domain::AdminPasswordError> keep_admin_password(
        std::string_view password);
    // Turns an older deployment's "admin_key" row into the administrator password, unless one is
    // set; the row goes either way. Answers whether the key became the password.
    std::expected<bool, domain::StoreError> adopt_legacy_admin_key();
    // Sets the password whatever was there before, without asking for it: for whoever can open
    // the data directory at the server's own terminal.
    std::expected<void, domain::AdminPasswordError> replace_admin_password(
        std::string_view password);

  private:
    std::expected<void, domain::AdminPasswordError> check_admin_password(std::string_view password);
    void warn_wrong_password();

    std::shared_ptr<Store> store_;
    std::shared_ptr<const app::Clock> clock_;
    HashingTurns hashing_turns_;
    app::Guarded<std::optional<std::chrono::system_clock::time_point>> last_warning_;
};

}  // namespace velmarin::infra
