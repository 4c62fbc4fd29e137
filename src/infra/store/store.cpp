#include "infra/store/store.hpp"

#include <sqlite3.h>

#include <optional>
#include <system_error>

#include "domain/log.hpp"
#include "infra/private_dirs.hpp"
#include "infra/store/key.hpp"
#include "infra/store/schema.hpp"

namespace velmarin::infra {

namespace {

namespace log = domain::log;
using domain::StoreError;
constexpr std::string_view kTarget = "velmarin_infra::store";

// Another process (a one-shot command beside the server) may hold the file for a moment.
constexpr int kBusyWaitMs = 5000;

// The engine's text of its last failure, with the operating system's own text after it when a
// system call failed underneath ("disk I/O error (Input/output error)").
std::string engine_failure(const sql::Connection& connection) {
    std::string text = connection.error_text();
    if (const int os_error = sqlite3_system_errno(connection.handle()); os_error != 0) {
        text += " (" + std::error_code(os_error, std::generic_category()).message() + ")";
    }
    return text;
}

// A text as an SQL string literal: quoted, its inner quotes doubled.
std::string sql_literal(std::string_view text) {
    std::string literal = "'";
    for (char c : text) {
        literal += c;
        if (c == '\'') {
            literal += '\'';
        }
    }
    return literal + "'";
}

std::expected<void, StoreError> migrate_step(sql::Connection& connection, int version) {
    auto migrated =
        sql::in_transaction(connection, "BEGIN DEFERRED", [&]() -> std::expected<void, StoreError> {
            if (auto ran = connection.execute_batch(std::string(kSchemaScripts[version - 1]));
                !ran) {
                return std::unexpected(ran.error());
            }
            if (auto set = connection.execute("PRAGMA user_version = " + std::to_string(version));
                !set) {
                return std::unexpected(set.error());
            }
            return {};
        });
    if (!migrated) {
        return std::unexpected(StoreError::unavailable("migration to schema " +
                                                       std::to_string(version) +
                                                       " failed: " + to_string(migrated.error())));
    }
    log::info(kTarget, "server.db migrated", {{"version", std::to_string(version)}});
    return {};
}

// A second connection to the file `connection` has open, with the same key, that refuses writes.
// None where it cannot be had: the store then reads on its one connection, as it did before.
std::optional<sql::Connection> open_reader(const sql::Connection& connection,
                                           const std::string& key) {
    const char* file = sqlite3_db_filename(connection.handle(), "main");
    if (file == nullptr || *file == '\0') {
        return std::nullopt;
    }
    auto reader = sql::Connection::open(file);
    if (!reader) {
        log::warn(kTarget, "server.db's second connection, for long reads, could not be opened",
                  {{"error", reader.error()}});
        return std::nullopt;
    }
    sqlite3_busy_timeout(reader->handle(), kBusyWaitMs);
    (void)reader->execute("PRAGMA cipher_log_level = NONE");
    const bool ready = reader->execute("PRAGMA key = " + sql_literal("x'" + key + "'")) &&
                       reader->query_one("SELECT count(*) FROM sqlite_master", {},
                                         [](sql::Row& row) { return row.integer(0); }) &&
                       reader->execute("PRAGMA query_only = ON");
    if (!ready) {
        log::warn(kTarget, "server.db's second connection, for long reads, could not be opened",
                  {{"error", engine_failure(*reader)}});
        return std::nullopt;
    }
    return std::move(*reader);
}

}  // namespace

std::expected<std::shared_ptr<Store>, StoreError> open_store(
    const std::filesystem::path& data_dir, const std::optional<std::string>& environment_key) {
    if (auto error = create_private_directories(data_dir)) {
        return std::unexpected(StoreError::unavailable(error.message()));
    }
    auto key = database_key(data_dir, environment_key);
    if (!key) {
        return std::unexpected(StoreError::unavailable(key.error()));
    }
    const auto path = data_dir / "server.db";
    auto connection = sql::Connection::open(path);
    if (!connection) {
        return std::unexpected(
            StoreError::unavailable(path.string() + " could not be opened: " + connection.error()));
    }
    return unlock_and_migrate(std::move(*connection), *key);
}

std::expected<std::shared_ptr<Store>, StoreError> unlock_and_migrate(sql::Connection connection,
                                                                     const std::string& key) {
    sqlite3_busy_timeout(connection.handle(), kBusyWaitMs);
    // The engine would print its own lines about a wrong key on standard error; the failure is
    // reported once, below, in the server's words.
    (void)connection.execute("PRAGMA cipher_log_level = NONE");
    if (!connection.execute("PRAGMA key = " + sql_literal("x'" + key + "'"))) {
        return std::unexpected(
            StoreError::unavailable("the database could not be unlocked with this key"));
    }
    // A wrong key passes the pragma and fails the first read; a new, empty file passes and from
    // now on belongs to this key.
    if (!connection.query_one("SELECT count(*) FROM sqlite_master", {},
                              [](sql::Row& row) { return row.integer(0); })) {
        // Only a file that was read and did not open with this key is another deployment's. A
        // full disk, an input/output error or a file that cannot be opened is said as it is: an
        // administrator told "another deployment" might throw a good database away.
        if ((sqlite3_extended_errcode(connection.handle()) & 0xff) == SQLITE_NOTADB) {
            return std::unexpected(
                StoreError::unavailable("the database exists but this key does not open it; it "
                                        "belongs to another deployment"));
        }
        return std::unexpected(
            StoreError::unavailable(std::string(sqlite3_db_filename(connection.handle(), "main")) +
                                    " could not be read: " + engine_failure(connection)));
    }
    if (auto on = connection.execute("PRAGMA foreign_keys = ON"); !on) {
        return std::unexpected(on.error());
    }
    auto version = connection.query_one("PRAGMA user_version", {},
                                        [](sql::Row& row) { return row.integer(0); });
    if (!version) {
        return std::unexpected(version.error());
    }
    const std::int64_t current = version->value_or(0);
    if (current > kSchemaVersion) {
        return std::unexpected(StoreError::unavailable(
            "server.db is at schema " + std::to_string(current) + " and this build knows " +
            std::to_string(kSchemaVersion) + "; it was written by a newer server"));
    }
    // After the version check, so a file this build refuses is left exactly as it was. Without
    // the write-ahead log the store still works, only slower, and without a reader beside it.
    const auto journal = connection.query_one("PRAGMA journal_mode = WAL", {},
                                              [](sql::Row& row) { return row.text(0); });
    const bool logged = journal && *journal && **journal == "wal";
    for (int step = static_cast<int>(std::max<std::int64_t>(current, 0)) + 1;
         step <= kSchemaVersion; ++step) {
        if (auto migrated = migrate_step(connection, step); !migrated) {
            return std::unexpected(migrated.error());
        }
    }
    auto reader = logged ? open_reader(connection, key) : std::nullopt;
    return std::make_shared<Store>(std::move(connection), std::move(reader));
}

}  // namespace velmarin::infra
