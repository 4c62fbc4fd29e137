#include "infra/identity/admin_password.hpp"

#include <argon2.h>

#include "domain/log.hpp"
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

// One of the two hashing permits, held for one computation.
class Permit {
  public:
    explicit Permit(std::counting_semaphore<2>& permits) : permits_(permits) { permits_.acquire(); }
    ~Permit() { permits_.release(); }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;

  private:
    std::counting_semaphore<2>& permits_;
};

AdminPasswordError unavailable_from(const StoreError& error) {
    return AdminPasswordError::unavailable(to_string(error));
}

}  // namespace

std::expected<std::string, std::string> hash_admin_password(std::string_view password) {
    auto salt = random_bytes(kSaltBytes);
    if (!salt) {
        return std::unexpected(salt.error());
    }
    std::string encoded(
        argon2_encodedlen(kPasses, kMemoryKib, kLanes, kSaltBytes, kHashBytes, Argon2_id), '\0');
    const int code = argon2id_hash_encoded(kPasses, kMemoryKib, kLanes, password.data(),
                                           password.size(), salt->data(), salt->size(), kHashBytes,
                                           encoded.data(), encoded.size());
    if (code != ARGON2_OK) {
        return std::unexpected(std::string(argon2_error_message(code)));
    }
    encoded.resize(encoded.find('\0'));
    return encoded;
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
    Permit permit(hashing_permits_);
    auto hash = hash_admin_password(password);
    if (!hash) {
        return std::unexpected(
            AdminPasswordError::unavailable("the password could not be kept: " + hash.error()));
    }
    return std::move(*hash);
}

bool AdminPasswordStore::check_admin_password(std::string_view password) {
    if (password.size() > domain::kPasswordMaxBytes) {
        return false;
    }
    auto stored = read_admin_password_hash();
    if (!stored) {
        return false;
    }
    int code = ARGON2_OK;
    {
        Permit permit(hashing_permits_);
        // The parameters and salt are the ones the stored string records.
        code = argon2id_verify(stored->c_str(), password.data(), password.size());
    }
    if (code == ARGON2_OK) {
        return true;
    }
    if (code != ARGON2_VERIFY_MISMATCH) {
        log::error(kTarget, "the administrator password could not be checked, so nobody was let in",
                   {{"error", argon2_error_message(code)}});
    }
    warn_wrong_password();
    return false;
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
    if (!check_admin_password(password)) {
        return std::unexpected(AdminPasswordError::wrong_password());
    }
    return {};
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
    if (!check_admin_password(current)) {
        return std::unexpected(AdminPasswordError::wrong_password());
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
