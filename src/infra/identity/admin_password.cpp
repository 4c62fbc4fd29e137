#include "infra/identity/admin_password.hpp"

#include <argon2.h>

#include "domain/log.hpp"
#include "infra/identity/argon2id.hpp"
#include "infra/random.hpp"
#include "infra/store/store.hpp"

namespace velmarin::infra {

namespace {

namespace log = domain::log;
using domain::AdminPasswordError;
using domain::StoreError;
constexpr std::string_view kTarget = "velmarin_infra::identity::admin_password";
constexpr std::string_view kRow = "admin_password";
constexpr std::string_view kLegacyRow = "admin_key";

// argon2id, version 0x13, 19,456 KiB, two passes, one lane, 16 bytes of salt, 32 of hash.
constexpr std::uint32_t kMemoryKib = 19456;
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

constexpr std::string_view kBusy =
    "too many passwords are being checked at once; try again in a moment";
constexpr std::string_view kNotChecked = "the password could not be checked";

// A turn at hashing, held for one computation.
class Turn {
  public:
    explicit Turn(HashingTurns& turns) : turns_(turns), held_(turns.take()) {}
    ~Turn() {
        if (held_) {
            turns_.give_back();
        }
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    explicit operator bool() const { return held_; }

  private:
    HashingTurns& turns_;
    bool held_;
};

AdminPasswordError unavailable_from(const StoreError& error) {
    return AdminPasswordError::unavailable(to_string(error));
}

}  // namespace

bool HashingTurns::take() {
    std::unique_lock lock(mutex_);
    if (running_ >= kRunning) {
        if (waiting_ >= kWaiting) {
            return false;
        }
        ++waiting_;
        turn_.wait(lock, [this] { return running_ < kRunning; });
        --waiting_;
    }
    ++running_;
    return true;
}

void HashingTurns::give_back() {
    {
        std::lock_guard lock(mutex_);
        --running_;
    }
    turn_.notify_one();
}

std::expected<std::string, std::string> hash_admin_password(std::string_view password) {
    auto salt = random_bytes(kSaltBytes);
    if (!salt) {
        return std::unexpected(salt.error());
    }
    const std::string salt_bytes(salt->begin(), salt->end());
    const argon2id::Params params{
        .version = ARGON2_VERSION_13, .memory_kib = kMemoryKib, .passes = kPasses, .lanes = kLanes};
    auto hash = argon2id::hash(password, salt_bytes, params, kHashBytes);
    if (!hash) {
        return std::unexpected(hash.error());
    }
    return argon2id::encode(
        argon2id::Phc{.params = params, .salt = salt_bytes, .hash = std::move(*hash)});
}

AdminPasswordStore::AdminPasswordStore(std::shared_ptr<Store> store,
                                       std::shared_ptr<const app::Clock> clock)
    : store_(std::move(store)), clock_(std::move(clock)) {}

std::optional<std::string> AdminPasswordStore::read_admin_password_hash() {
    auto stored = store_->read_setting(kRow);
    if (!stored) {
        log::error(kTarget,
                   "the administrator password could not be read. Nobody will be let into the "
                   "admin surface until this deployment's database answers again.",
                   {{"error", to_string(stored.error())}});
        return std::string();
    }
    return std::move(*stored);
}

bool AdminPasswordStore::is_set() {
    return read_admin_password_hash().has_value();
}

std::expected<std::string, AdminPasswordError> AdminPasswordStore::keep_admin_password(
    std::string_view password) {
    Turn turn(hashing_turns_);
    if (!turn) {
        return std::unexpected(AdminPasswordError::unavailable("the password could not be kept: " +
                                                               std::string(kBusy)));
    }
    auto hash = hash_admin_password(password);
    if (!hash) {
        return std::unexpected(
            AdminPasswordError::unavailable("the password could not be kept: " + hash.error()));
    }
    return std::move(*hash);
}

std::expected<void, AdminPasswordError> AdminPasswordStore::check_admin_password(
    std::string_view password) {
    if (password.size() > domain::kPasswordMaxBytes) {
        return std::unexpected(AdminPasswordError::wrong_password());
    }
    auto stored = store_->read_setting(kRow);
    if (!stored) {
        // No verdict on the password: whoever offered it is told the check failed, not that it
        // was wrong.
        log::error(kTarget,
                   "the administrator password could not be read. Nobody will be let into the "
                   "admin surface until this deployment's database answers again.",
                   {{"error", to_string(stored.error())}});
        return std::unexpected(AdminPasswordError::unavailable(std::string(kNotChecked)));
    }
    if (!*stored) {
        return std::unexpected(AdminPasswordError::wrong_password());
    }
    std::expected<bool, std::string> verified;
    {
        Turn turn(hashing_turns_);
        if (!turn) {
            return std::unexpected(AdminPasswordError::unavailable(std::string(kBusy)));
        }
        // The parameters and salt are the ones the stored string records. A string of another
        // form goes to the library, whose refusal names what is wrong with it.
        if (auto phc = argon2id::decode(**stored)) {
            verified = argon2id::verify(*phc, password);
        } else {
            const int code = argon2id_verify((*stored)->c_str(), password.data(), password.size());
            if (code == ARGON2_OK || code == ARGON2_VERIFY_MISMATCH) {
                verified = code == ARGON2_OK;
            } else {
                verified = std::unexpected(std::string(argon2_error_message(code)));
            }
        }
    }
    if (verified && *verified) {
        return {};
    }
    if (!verified) {
        log::error(kTarget, "the administrator password could not be checked, so nobody was let in",
                   {{"error", verified.error()}});
    }
    warn_wrong_password();
    return std::unexpected(AdminPasswordError::wrong_password());
}

void AdminPasswordStore::warn_wrong_password() {
    const auto now = clock_->now();
    {
        auto last = app::lock_or_recover(last_warning_, "the administrator password");
        // Measured from the last warning written; a clock set back writes one at once.
        if (*last && **last <= now &&
            std::chrono::floor<std::chrono::seconds>(now - **last).count() <= 59) {
            return;
        }
        *last = now;
    }
    log::warn(kTarget,
              "somebody offered the wrong administrator password. This is the only line written "
              "for a minute, however many attempts there are.");
}

std::expected<void, AdminPasswordError> AdminPasswordStore::check(std::string_view password) {
    return check_admin_password(password);
}

std::expected<void, AdminPasswordError> AdminPasswordStore::set(std::string_view password) {
    if (auto unusable = domain::check_password_rules(password)) {
        return std::unexpected(*unusable);
    }
    if (is_set()) {
        return std::unexpected(AdminPasswordError::already_claimed());
    }
    auto hash = keep_admin_password(password);
    if (!hash) {
        return std::unexpected(hash.error());
    }
    // Two claims may both get here; the insert lets exactly one of them in.
    auto added = store_->claim_setting(kRow, *hash);
    if (!added) {
        return std::unexpected(unavailable_from(added.error()));
    }
    if (*added == 0) {
        return std::unexpected(AdminPasswordError::already_claimed());
    }
    return {};
}

std::expected<void, AdminPasswordError> AdminPasswordStore::change(std::string_view current,
                                                                   std::string_view next) {
    if (auto unusable = domain::check_password_rules(next)) {
        return std::unexpected(*unusable);
    }
    if (auto checked = check_admin_password(current); !checked) {
        return std::unexpected(checked.error());
    }
    auto hash = keep_admin_password(next);
    if (!hash) {
        return std::unexpected(hash.error());
    }
    if (auto written = store_->write_setting(kRow, *hash); !written) {
        return std::unexpected(unavailable_from(written.error()));
    }
    return {};
}

std::expected<void, AdminPasswordError> AdminPasswordStore::replace_admin_password(
    std::string_view password) {
    if (auto unusable = domain::check_password_rules(password)) {
        return std::unexpected(*unusable);
    }
    auto hash = keep_admin_password(password);
    if (!hash) {
        return std::unexpected(hash.error());
    }
    if (auto written = store_->write_setting(kRow, *hash); !written) {
        return std::unexpected(unavailable_from(written.error()));
    }
    return {};
}

std::expected<bool, StoreError> AdminPasswordStore::adopt_legacy_admin_key() {
    auto legacy = store_->read_setting(kLegacyRow);
    if (!legacy) {
        return std::unexpected(legacy.error());
    }
    if (!*legacy) {
        return false;
    }
    // Read here rather than through is_set(): a read that fails must not pass for a password
    // that is set, or the key would be deleted without being adopted.
    auto password = store_->read_setting(kRow);
    if (!password) {
        return std::unexpected(password.error());
    }
    bool adopted = false;
    if (!*password) {
        // The old key is taken as it is: no password rule applies to it.
        auto hash = keep_admin_password(**legacy);
        if (!hash) {
            return std::unexpected(StoreError::unavailable(to_string(hash.error())));
        }
        if (auto written = store_->write_setting(kRow, *hash); !written) {
            return std::unexpected(written.error());
        }
        adopted = true;
    }
    // Last, so a failure before it leaves the key for the next start.
    if (auto deleted = store_->delete_setting(kLegacyRow); !deleted) {
        return std::unexpected(deleted.error());
    }
    return adopted;
}

}  // namespace velmarin::infra
