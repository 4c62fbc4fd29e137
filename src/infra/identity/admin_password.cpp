/*
 * Keeps and checks the administrator password, spending an argon2id computation only where a
 * cheaper answer will not do. A check reads the stored hash, asks VerifiedCredentials whether the
 * same pair was verified lately, and only then waits for a turn from HashingTurns and computes.
 * Setting, changing and replacing go through the same turns to make a new hash before anything is
 * written. The turns and the remembered credentials each have their own mutex, and neither is held
 * while a hash is being computed.
 */
#include "infra/identity/admin_password.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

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
// The costs here shape new hashes only. A check uses the numbers recorded in the stored string, so
// changing them leaves existing passwords valid.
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
    // The requester is kept as a view and read again by the destructor, so its text must outlive
    // the turn. Test the object before hashing, since construction may block for a place or come
    // back without one.
    explicit Turn(HashingTurns& turns, std::string_view requester = {})
        : turns_(turns), requester_(requester), held_(turns.take(requester)) {}
    ~Turn() {
        // A refused caller was never counted, and giving back for it would take the running count
        // below what is really running.
        if (held_) {
            turns_.give_back(requester_);
        }
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    explicit operator bool() const { return held_; }

  private:
    HashingTurns& turns_;
    std::string_view requester_;
    bool held_;
};

AdminPasswordError unavailable_from(const StoreError& error) {
    return AdminPasswordError::unavailable(to_string(error));
}

}  // namespace

// An entry that falls to zero is erased, so the maps hold just the requesters with work under way
// and do not grow with everyone ever seen. The empty requester is counted too, though take() sets
// it no limit.
void HashingTurns::count(std::map<std::string, std::size_t, std::less<>>& counts,
                         std::string_view requester, bool up) {
    auto found = counts.find(requester);
    if (up) {
        if (found == counts.end()) {
            found = counts.emplace(std::string(requester), 0).first;
        }
        ++found->second;
    } else if (found != counts.end() && --found->second == 0) {
        counts.erase(found);
    }
}

// Answers at once when a place is free or the caller is refused, and otherwise blocks until
// give_back() grants this caller's ticket. Each true must be matched by one give_back() with the
// same requester, or the counts stay too high.
bool HashingTurns::take(std::string_view requester) {
    std::unique_lock lock(mutex_);
    // The share covers running and waiting together: with 2 running and 6 waiting a requester
    // holds 8, and its ninth call is refused even if the queue has room.
    if (!requester.empty()) {
        auto held = held_by_.find(requester);
        if (held != held_by_.end() && held->second >= kPerRequester) {
            return false;
        }
    }
    // The empty queue is part of the condition so that a newcomer cannot pass those already
    // waiting.
    if (running_ < kRunning && waiting_.empty()) {
        ++running_;
        count(running_by_, requester, true);
        count(held_by_, requester, true);
        return true;
    }
    // With 2 running and 32 waiting, the next caller is turned away.
    if (waiting_.size() >= kWaiting) {
        return false;
    }
    // The ticket tells this waiter apart from others of the same requester, so a wake-up meant for
    // another caller leaves it waiting.
    const auto ticket = next_ticket_++;
    waiting_.push_back(Waiter{.ticket = ticket, .requester = std::string(requester)});
    // Counted as held from the moment it queues; the later handover raises only the running
    // counts.
    count(held_by_, requester, true);
    // The turn is counted running by whoever hands it over.
    turn_.wait(lock, [&] { return granted_.contains(ticket); });
    granted_.erase(ticket);
    return true;
}

// Ends one computation and, if anybody waits, passes the place on under the same lock, so no
// newcomer can take it in between.
void HashingTurns::give_back(std::string_view requester) {
    {
        std::lock_guard lock(mutex_);
        // The finished computation is taken off before the choice below, so its requester is
        // judged by what it still runs.
        --running_;
        count(running_by_, requester, false);
        count(held_by_, requester, false);
        if (waiting_.empty()) {
            return;
        }
        // If A runs two checks and one ends, A still counts 1. A waiting caller from B, with 0
        // running, then goes ahead of an older waiter from A.
        auto running_for = [this](const Waiter& waiter) {
            auto found = running_by_.find(waiter.requester);
            return found == running_by_.end() ? std::size_t(0) : found->second;
        };
        // min_element keeps the first of equals, which is the one waiting longest.
        auto next = std::ranges::min_element(waiting_, {}, running_for);
        ++running_;
        count(running_by_, next->requester, true);
        granted_.insert(next->ticket);
        // Erased last, because the lines above still read the waiter through this iterator.
        waiting_.erase(next);
    }
    // All are woken because they share one condition variable: waking a single thread could pick
    // one whose ticket was not granted, and the granted one would sleep on.
    turn_.notify_all();
}

std::size_t HashingTurns::waiting() {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

// Without random bytes the key stays empty, digest() gives none, and each check falls back to the
// full computation.
VerifiedCredentials::VerifiedCredentials() {
    if (auto key = random_bytes(32)) {
        key_ = std::move(*key);
    }
}

std::optional<VerifiedCredentials::Digest> VerifiedCredentials::digest(
    std::string_view stored, std::string_view password) const {
    if (key_.empty()) {
        return std::nullopt;
    }
    // The stored hash first, then the password, with their lengths between them, so no two pairs
    // give the same input.
    std::string input = std::to_string(stored.size()) + ":";
    // The length in front marks where the hash ends: "ab" with "c" gives "2:abc", while "a" with
    // "bc" gives "1:abc".
    input.append(stored);
    input.append(password);
    Digest digest{};
    unsigned int length = 0;
    const bool made = HMAC(EVP_sha256(), key_.data(), int(key_.size()),
                           reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                           digest.data(), &length) != nullptr &&
                      length == digest.size();
    // The joined text holds the password in clear. OPENSSL_cleanse is used because a plain memset
    // on a buffer about to be freed may be optimised away.
    OPENSSL_cleanse(input.data(), input.size());
    if (!made) {
        return std::nullopt;
    }
    return digest;
}

// The digest is computed before the lock is taken, which is possible because the key does not
// change after construction. Each lookup that gets that far also drops every expired entry, not
// just the one asked for.
bool VerifiedCredentials::known(std::string_view stored, std::string_view password,
                                std::chrono::system_clock::time_point now) {
    auto wanted = digest(stored, password);
    if (!wanted) {
        return false;
    }
    std::lock_guard lock(mutex_);
    // A clock set back before a verification ends it, as its age can no longer be told.
    std::erase_if(entries_, [now](const Entry& entry) {
        // An entry exactly five minutes old is already gone.
        return entry.verified > now || now - entry.verified >= kLasting;
    });
    return std::ranges::any_of(entries_, [&](const Entry& entry) {
        // CRYPTO_memcmp takes the same time wherever the digests differ.
        return CRYPTO_memcmp(entry.digest.data(), wanted->data(), wanted->size()) == 0;
    });
}

void VerifiedCredentials::remember(std::string_view stored, std::string_view password,
                                   std::chrono::system_clock::time_point now) {
    auto made = digest(stored, password);
    if (!made) {
        return;
    }
    std::lock_guard lock(mutex_);
    // A pair verified again replaces its older entry, so it gets a fresh time and does not use up
    // a second place.
    std::erase_if(entries_, [&](const Entry& entry) { return entry.digest == *made; });
    if (entries_.size() >= kKept) {
        // At 16 entries the one verified longest ago makes room for the new one.
        entries_.erase(std::ranges::min_element(entries_, {}, &Entry::verified));
    }
    entries_.push_back(Entry{.digest = *made, .verified = now});
}

void VerifiedCredentials::forget_all() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

std::expected<std::string, std::string> hash_admin_password(std::string_view password) {
    // Drawn anew for each call, so hashing the same password twice gives two different strings.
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

// Also true when the row cannot be read, since the reader then answers with an empty string rather
// than none. set() therefore refuses a claim while the database is failing.
bool AdminPasswordStore::is_set() {
    return read_admin_password_hash().has_value();
}

// Takes its turn without a requester, so no share limits it, but it can still wait in the queue or
// be told it is full.
std::expected<std::string, AdminPasswordError> AdminPasswordStore::keep_admin_password(
    std::string_view password) {
    Turn turn(hashing_turns_);
    if (!turn) {
        return std::unexpected(
            AdminPasswordError::busy("the password could not be kept: " + std::string(kBusy)));
    }
    auto hash = hash_admin_password(password);
    if (!hash) {
        return std::unexpected(
            AdminPasswordError::unavailable("the password could not be kept: " + hash.error()));
    }
    return std::move(*hash);
}

// The steps run from cheap to costly: length, stored row, remembered credentials, then argon2id.
// Each earlier answer spares a turn at hashing.
std::expected<void, AdminPasswordError> AdminPasswordStore::check_admin_password(
    std::string_view password, std::string_view requester) {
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
    // Asked before a turn is taken, so somebody verified lately gets in even while the queue is
    // full.
    if (verified_.known(**stored, password, clock_->now())) {
        return {};
    }
    // Declared outside the block so that the turn is given back before the result is logged or
    // remembered.
    std::expected<bool, std::string> verified;
    {
        Turn turn(hashing_turns_, requester);
        if (!turn) {
            return std::unexpected(AdminPasswordError::busy(std::string(kBusy)));
        }
        // The parameters and salt are the ones the stored string records. A string of another
        // form goes to the library, whose refusal names what is wrong with it.
        if (auto phc = argon2id::decode(**stored)) {
            verified = argon2id::verify(*phc, password);
        } else {
            const int code = argon2id_verify((*stored)->c_str(), password.data(), password.size());
            // Only a match and a mismatch are verdicts; any other code is a failure and must not
            // be reported as a wrong password.
            if (code == ARGON2_OK || code == ARGON2_VERIFY_MISMATCH) {
                verified = code == ARGON2_OK;
            } else {
                verified = std::unexpected(std::string(argon2_error_message(code)));
            }
        }
    }
    if (!verified) {
        // Memory that could not be had, say: no verdict on the password either.
        log::error(kTarget, "the administrator password could not be checked, so nobody was let in",
                   {{"error", verified.error()}});
        return std::unexpected(AdminPasswordError::unavailable(std::string(kNotChecked)));
    }
    if (*verified) {
        // Only successes are remembered, so a wrong password costs a full computation each time it
        // is offered.
        verified_.remember(**stored, password, clock_->now());
        return {};
    }
    warn_wrong_password();
    return std::unexpected(AdminPasswordError::wrong_password());
}

// A check running alongside may still remember the old hash after this, but its digest includes
// that hash and so cannot match the new one.
std::expected<void, AdminPasswordError> AdminPasswordStore::store_hash(const std::string& hash) {
    verified_.forget_all();
    if (auto written = store_->write_setting(kRow, hash); !written) {
        return std::unexpected(unavailable_from(written.error()));
    }
    return {};
}

void AdminPasswordStore::warn_wrong_password() {
    const auto now = clock_->now();
    {
        // Whole seconds are compared: 59.9 seconds after the last warning is still silent, and 60
        // writes again. The time moves only when a line is written, so steady attempts cannot put
        // the next warning off.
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

std::expected<void, AdminPasswordError> AdminPasswordStore::check_for(std::string_view password,
                                                                      std::string_view requester) {
    return check_admin_password(password, requester);
}

std::expected<void, AdminPasswordError> AdminPasswordStore::set(std::string_view password) {
    if (auto unusable = domain::check_password_rules(password)) {
        return std::unexpected(*unusable);
    }
    // An early look that saves a computation when a password exists; the claim below is what
    // settles it.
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
    // Zero rows added means another claim got there after the look above.
    if (*added == 0) {
        return std::unexpected(AdminPasswordError::already_claimed());
    }
    return {};
}

// The new password's rules come first, so an unusable one is reported without testing the current
// one. Checking and hashing take separate turns, and either may answer busy. The old password
// stays until the new hash is ready to write.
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
    return store_hash(*hash);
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
    return store_hash(*hash);
}

// Can be called again after a failure at any step: with no old row it does nothing, and with a
// password already set it only removes the row.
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
        // The same steps as store_hash(), written out here so that the store's own error reaches
        // the caller unchanged.
        verified_.forget_all();
        if (auto written = store_->write_setting(kRow, *hash); !written) {
            return std::unexpected(written.error());
        }
        // If the delete below fails, the next call finds the password set, removes the row and
        // answers false.
        adopted = true;
    }
    // Last, so a failure before it leaves the key for the next start.
    if (auto deleted = store_->delete_setting(kLegacyRow); !deleted) {
        return std::unexpected(deleted.error());
    }
    return adopted;
}

}  // namespace velmarin::infra
