// The settings table: every value an administrator or the deployment keeps across restarts.
#include "domain/errors.hpp"
#include "infra/random.hpp"
#include "infra/store/store.hpp"

namespace velmarin::infra {

namespace {

using domain::StoreError;

constexpr std::string_view kRead = "SELECT value FROM settings WHERE name = ?1";
// An upsert: on a name already stored, excluded.value is the value this statement offered, so the
// one row for that name takes it.
constexpr std::string_view kWrite =
    "INSERT INTO settings (name, value) VALUES (?1, ?2)\n"
    "ON CONFLICT(name) DO UPDATE SET value = excluded.value";
// A name already stored keeps its row and the statement still succeeds with 0 rows changed, which
// is how claim_setting tells a new name from a taken one.
constexpr std::string_view kInsertIfAbsent =
    "INSERT OR IGNORE INTO settings (name, value) VALUES (?1, ?2)";
constexpr std::string_view kDelete = "DELETE FROM settings WHERE name = ?1";

// Three outcomes: an error when the query fails, an empty optional when no row has the name, and
// otherwise the value, which may be an empty string.
Store::Result<std::optional<std::string>> read(sql::Connection& connection, std::string_view name) {
    return connection.query_one(kRead, {name}, [](sql::Row& row) { return row.text(0); });
}

// Insert-or-ignore, then the row read back, under one holding of the lock.
Store::Result<std::string> insert_and_read_back(sql::Connection& connection, std::string_view name,
                                                std::string_view value) {
    if (auto inserted = connection.execute(kInsertIfAbsent, {name, value}); !inserted) {
        return std::unexpected(inserted.error());
    }
    // The insert may have been ignored, so the offered value is no proof of what is stored. With
    // "a" stored and "b" offered, the answer is "a".
    auto stored = read(connection, name);
    if (!stored) {
        return std::unexpected(stored.error());
    }
    if (!*stored) {
        return std::unexpected(
            StoreError::unavailable("the setting " + std::string(name) + " vanished"));
    }
    return std::move(**stored);
}

}  // namespace

// On the reader: a value read while a commit is being synced to the disk (a sign-in's, beside a
// large upload) does not wait for that sync.
Store::Result<std::optional<std::string>> Store::read_setting(std::string_view name) {
    return run_reading([&](sql::Connection& connection) { return read(connection, name); });
}

Store::Result<std::string> Store::insert_setting_if_absent(std::string_view name,
                                                           std::string_view value) {
    return run_blocking(
        [&](sql::Connection& connection) { return insert_and_read_back(connection, name, value); });
}

// The candidate is made on each call, before the table is looked at, and is dropped when the name
// is already stored. If making it fails, nothing is written.
Store::Result<std::string> Store::setting_or_create(
    std::string_view name, const std::function<Result<std::string>()>& make_candidate) {
    return run_blocking([&](sql::Connection& connection) -> Result<std::string> {
        auto candidate = make_candidate();
        if (!candidate) {
            return std::unexpected(candidate.error());
        }
        return insert_and_read_back(connection, name, *candidate);
    });
}

Store::Result<std::string> Store::setting_or_create_random_hex(std::string_view name,
                                                               std::size_t bytes) {
    // The maker answers in the store's error type, so a failure of the random source reaches the
    // caller as an unavailable store.
    return setting_or_create(name, [bytes]() -> Result<std::string> {
        auto hex = random_hex(bytes);
        if (!hex) {
            return std::unexpected(StoreError::unavailable(hex.error()));
        }
        return std::move(*hex);
    });
}

// Four random bytes at two hex digits each give 8 characters, which are the whole stored value; a
// value already under the name is returned as it is, whatever its form.
Store::Result<std::string> Store::setting_or_create_uuid(std::string_view name) {
    // The first 8 characters of a version 4 UUID are 32 random bits, before any fixed bit.
    return setting_or_create_random_hex(name, 4);
}

Store::Result<void> Store::write_setting(std::string_view name, std::string_view value) {
    return run_blocking([&](sql::Connection& connection) -> Result<void> {
        if (auto written = connection.execute(kWrite, {name, value}); !written) {
            return std::unexpected(written.error());
        }
        return {};
    });
}

// Answers 1 when this call stored the value and 0 when the name was taken. The values are not
// compared, so claiming twice with the same value answers 0 the second time.
Store::Result<std::uint64_t> Store::claim_setting(std::string_view name, std::string_view value) {
    return run_blocking([&](sql::Connection& connection) {
        return connection.execute(kInsertIfAbsent, {name, value});
    });
}

// Deleting a name that is not stored is no error; it answers 0.
Store::Result<std::uint64_t> Store::delete_setting(std::string_view name) {
    return run_blocking(
        [&](sql::Connection& connection) { return connection.execute(kDelete, {name}); });
}

}  // namespace velmarin::infra
