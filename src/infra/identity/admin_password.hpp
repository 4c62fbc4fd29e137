#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/port/admin_password.hpp"
#include "app/port/clock.hpp"
#include "app/sync/named_lock.hpp"
#include "domain/errors.hpp"

namespace velmarin::infra {

class Store;

// The argon2id PHC string ($argon2id$v=19$m=19456,t=2,p=1$salt$hash) of a password with a new
// 16-byte salt; the error is the hashing library's text.
std::expected<std::string, std::string> hash_admin_password(std::string_view password);

// Turns for the argon2id computations: each takes 19 MiB, so at most two run at once; more wait,
// each holding only its thread, and past that a caller is turned away at once rather than queued
// without end. The queue is shared among requesters: a freed turn goes to the waiting caller
// whose requester runs the fewest checks at that moment, the longest waiting first among those,
// and one requester holds at most kPerRequester places. The places outnumber the callers a flood
// of a few dozen loops keeps waiting, so the administrator waits in line with them rather than
// racing them for a place freed now and then.
class HashingTurns {
  public:
    static constexpr std::size_t kRunning = 2;
    static constexpr std::size_t kWaiting = 32;
    static constexpr std::size_t kPerRequester = 8;

    // False when the queue, or the requester's share of it, is full. An empty requester is
    // nobody in particular and has no share of its own.
    bool take(std::string_view requester = {});
    void give_back(std::string_view requester = {});
    // Callers waiting for a turn now.
    std::size_t waiting();

  private:
    struct Waiter {
        std::uint64_t ticket = 0;
        std::string requester;
    };
    // Under the lock: the requester's count in `counts` up or down by one.
    static void count(std::map<std::string, std::size_t, std::less<>>& counts,
                      std::string_view requester, bool up);

    std::mutex mutex_;
    std::condition_variable turn_;
    std::size_t running_ = 0;
    std::deque<Waiter> waiting_;  // in the order they came
    std::set<std::uint64_t> granted_;
    std::uint64_t next_ticket_ = 0;
    std::map<std::string, std::size_t, std::less<>> running_by_;
    std::map<std::string, std::size_t, std::less<>> held_by_;  // running and waiting
};

// The credentials verified lately, each kept only as a keyed hash of the stored hash and the
// password, under a key drawn when the process starts: a signed-in administrator's next requests
// need no argon2id computation, and nothing kept would serve anybody who read the memory. An
// entry lasts kLasting from its verification and matches nothing once the stored hash changes.
class VerifiedCredentials {
  public:
    static constexpr std::chrono::minutes kLasting{5};
    static constexpr std::size_t kKept = 16;

    VerifiedCredentials();
    bool known(std::string_view stored, std::string_view password,
               std::chrono::system_clock::time_point now);
    void remember(std::string_view stored, std::string_view password,
                  std::chrono::system_clock::time_point now);
    void forget_all();

  private:
    using Digest = std::array<unsigned char, 32>;
    struct Entry {
        Digest digest;
        std::chrono::system_clock::time_point verified;
    };
    // None when no key could be drawn; nothing is remembered then.
    std::optional<Digest> digest(std::string_view stored, std::string_view password) const;

    std::vector<unsigned char> key_;
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

// The administrator password of a practice server, kept only as an argon2id hash in the settings
// row "admin_password". A row that cannot be read counts as a password that nothing matches, so a
// failing database lets nobody in and never offers the first-run page.
class AdminPasswordStore final : public app::AdminPassword {
  public:
    AdminPasswordStore(std::shared_ptr<Store> store, std::shared_ptr<const app::Clock> clock);

    bool is_set() override;
    // WrongPassword for a password that does not match; Unavailable when the store cannot be
    // read or the hashing fails (a stored hash that does not parse included), Busy when too many
    // checks are under way: neither is a verdict on the password. A password verified within the
    // last few minutes against the same stored hash is let in without hashing again.
    std::expected<void, domain::AdminPasswordError> check(std::string_view password) override;
    std::expected<void, domain::AdminPasswordError> check_for(std::string_view password,
                                                              std::string_view requester) override;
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
    std::expected<void, domain::AdminPasswordError> check_admin_password(
        std::string_view password, std::string_view requester = {});
    // Writes a new stored hash; what was verified against the old one is forgotten first.
    std::expected<void, domain::AdminPasswordError> store_hash(const std::string& hash);
    void warn_wrong_password();

    std::shared_ptr<Store> store_;
    std::shared_ptr<const app::Clock> clock_;
    HashingTurns hashing_turns_;
    VerifiedCredentials verified_;
    app::Guarded<std::optional<std::chrono::system_clock::time_point>> last_warning_;
};

}  // namespace velmarin::infra
