/*
 * Runs SQL through SQLite handles that are closed, finalised or rolled back by the object owning
 * them. A query passes through Statement::prepare, which compiles the text and binds its
 * parameters, then through step, and Row reads the columns of the current row. Statement and
 * Transaction hold a pointer to their Connection, so it must outlive them and stay where it is
 * while they are in use. Error text comes from the connection's latest failure, so it is copied
 * out before another engine call can replace it.
 */
#include "infra/store/sql.hpp"

#include <sqlite3.h>

#include <utility>

namespace velmarin::infra::sql {

namespace {

std::string_view type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "INTEGER";
        case SQLITE_FLOAT:
            return "REAL";
        case SQLITE_TEXT:
            return "TEXT";
        case SQLITE_BLOB:
            return "BLOB";
        default:
            return "NULL";
    }
}

// The index counts from 1, as the engine does. SQLITE_TRANSIENT makes the engine copy text and
// blobs during the call, so the caller's bytes need not outlive the binding.
int bind(sqlite3_stmt* statement, int index, const Param& param) {
    return std::visit(
        [&](const auto& value) -> int {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                return sqlite3_bind_null(statement, index);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return sqlite3_bind_int64(statement, index, value);
            } else if constexpr (std::is_same_v<T, std::string_view>) {
                // An empty view may carry no pointer, which the engine would store as NULL.
                return sqlite3_bind_text64(statement, index, value.empty() ? "" : value.data(),
                                           value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            } else {
                // A blob bound from a null pointer would become NULL and break a NOT NULL column;
                // a zero-length blob stays a blob.
                if (value.empty()) {
                    return sqlite3_bind_zeroblob(statement, index, 0);
                }
                return sqlite3_bind_blob64(statement, index, value.data(), value.size(),
                                           SQLITE_TRANSIENT);
            }
        },
        param);
}

}  // namespace

// The type is asked before any value is fetched, because the engine's fetch functions convert
// silently and the type is undefined after a conversion. Types must match exactly: an INTEGER read
// as text fails with "holds INTEGER where TEXT was expected".
bool Row::holds(int column, int type, bool null_allowed) {
    const int actual = sqlite3_column_type(statement_, column);
    if (actual == type || (null_allowed && actual == SQLITE_NULL)) {
        return true;
    }
    // Only the first mismatch of a row is kept, so later reads cannot hide it.
    if (!failure_) {
        const char* name = sqlite3_column_name(statement_, column);
        failure_ = "column " + std::to_string(column) + " (" + (name ? name : "?") + ") holds " +
                   std::string(type_name(actual)) + " where " + std::string(type_name(type)) +
                   " was expected";
    }
    return false;
}

std::string Row::text(int column) {
    if (!holds(column, SQLITE_TEXT, false)) {
        return {};
    }
    // The size is asked after the text, so it counts the UTF-8 bytes just fetched. Building from
    // the size keeps any zero byte inside the value.
    const auto* bytes = sqlite3_column_text(statement_, column);
    const int size = sqlite3_column_bytes(statement_, column);
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

// None means either a NULL column or a wrong type; only the second marks the row failed.
std::optional<std::string> Row::optional_text(int column) {
    if (!holds(column, SQLITE_TEXT, true) ||
        sqlite3_column_type(statement_, column) == SQLITE_NULL) {
        return std::nullopt;
    }
    return text(column);
}

// NULL counts as a wrong type here: it gives 0 and marks the row failed, so a 0 is a real value
// only while failure() is empty.
std::int64_t Row::integer(int column) {
    if (!holds(column, SQLITE_INTEGER, false)) {
        return 0;
    }
    return sqlite3_column_int64(statement_, column);
}

std::optional<std::int64_t> Row::optional_integer(int column) {
    if (!holds(column, SQLITE_INTEGER, true) ||
        sqlite3_column_type(statement_, column) == SQLITE_NULL) {
        return std::nullopt;
    }
    return sqlite3_column_int64(statement_, column);
}

std::vector<std::uint8_t> Row::blob(int column) {
    if (!holds(column, SQLITE_BLOB, false)) {
        return {};
    }
    // For a zero-length blob the engine gives a null pointer and size 0, which makes an empty
    // range.
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
    const int size = sqlite3_column_bytes(statement_, column);
    return std::vector<std::uint8_t>(bytes, bytes + size);
}

Connection::~Connection() {
    if (db_ != nullptr) {
        // With statements still unfinalised, close_v2 puts off the real closing until the last of
        // them goes, where plain close would refuse.
        sqlite3_close_v2(db_);
    }
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

// The handle held so far is closed before the new one is taken. Without the self test, assigning a
// connection to itself would close the handle it goes on to keep.
Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        if (db_ != nullptr) {
            sqlite3_close_v2(db_);
        }
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

std::expected<Connection, std::string> Connection::open(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    const int code =
        sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // The engine usually hands back a handle even when opening fails, and it must still be closed.
    // Taking ownership before the test lets the destructor do so on either path; only when no
    // handle came is the text looked up from the code.
    Connection connection(db);
    if (code != SQLITE_OK) {
        return std::unexpected(db != nullptr ? connection.error_text()
                                             : std::string(sqlite3_errstr(code)));
    }
    sqlite3_extended_result_codes(db, 1);
    return connection;
}

std::string Connection::error_text() const {
    return db_ != nullptr ? sqlite3_errmsg(db_) : "the database is not open";
}

domain::StoreError unavailable_from_sql(const Connection& connection) {
    return domain::StoreError::unavailable(connection.error_text());
}

// When the opening statement fails no Transaction exists, so no rollback is sent.
std::expected<Transaction, domain::StoreError> Transaction::begin(Connection& connection,
                                                                  std::string_view begin) {
    if (auto begun = connection.execute(begin); !begun) {
        return std::unexpected(begun.error());
    }
    return Transaction(connection);
}

Transaction::~Transaction() {
    if (connection_ != nullptr) {
        // The result is dropped: after some errors the engine has already rolled back by itself,
        // and this statement then merely fails.
        sqlite3_exec(connection_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

// Call it at most once successfully, and not on a moved-from object, since the connection pointer
// is null after either.
std::expected<void, domain::StoreError> Transaction::commit() {
    if (auto committed = connection_->execute("COMMIT"); !committed) {
        return std::unexpected(committed.error());
    }
    // Cleared only after success; this is what keeps the destructor from sending a rollback.
    connection_ = nullptr;
    return {};
}

// Stops at the first statement that fails. Those before it stay done unless the caller has a
// transaction open around the batch.
std::expected<void, domain::StoreError> Connection::execute_batch(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        // The message belongs to the engine's allocator, so it is copied before being freed;
        // freeing null does nothing.
        std::string text = message != nullptr ? message : error_text();
        sqlite3_free(message);
        return std::unexpected(domain::StoreError::unavailable(std::move(text)));
    }
    return {};
}

std::expected<std::uint64_t, domain::StoreError> Connection::execute(std::string_view sql,
                                                                     Params params) {
    auto statement = Statement::prepare(*this, sql, params);
    if (!statement) {
        return std::unexpected(statement.error());
    }
    // A statement that answers rows (a pragma) is run to its end; the rows are not wanted.
    while (true) {
        auto ready = statement->step();
        if (!ready) {
            return std::unexpected(ready.error());
        }
        if (!*ready) {
            break;
        }
    }
    // Counts rows changed directly by the latest INSERT, UPDATE or DELETE, not those touched by
    // triggers or cascades. Other statements leave the earlier count standing, so the answer means
    // something only after one of these three.
    return static_cast<std::uint64_t>(sqlite3_changes64(db_));
}

// The length is passed along, so the text needs no terminating zero. Only the first statement in
// it is compiled; whatever follows is ignored.
std::expected<Statement, domain::StoreError> Statement::prepare(Connection& connection,
                                                                std::string_view sql,
                                                                Params params) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()), &raw,
                           nullptr) != SQLITE_OK) {
        return std::unexpected(unavailable_from_sql(connection));
    }
    // Text holding only spaces or comments compiles without error but yields no statement.
    if (raw == nullptr) {
        return std::unexpected(domain::StoreError::unavailable("the statement is empty"));
    }
    // Owned from here on, so the early returns below finalise it.
    Statement statement(connection, raw);
    // This is the highest parameter number, so ?1 used twice still counts once. The test matters
    // because the engine treats an unbound parameter as NULL without complaint.
    const int expected = sqlite3_bind_parameter_count(raw);
    if (expected != static_cast<int>(params.size())) {
        return std::unexpected(domain::StoreError::unavailable(
            "the statement takes " + std::to_string(expected) + " parameters and was given " +
            std::to_string(params.size())));
    }
    int index = 1;
    for (const auto& param : params) {
        if (bind(raw, index++, param) != SQLITE_OK) {
            return std::unexpected(unavailable_from_sql(connection));
        }
    }
    return statement;
}

Statement::~Statement() {
    if (statement_ != nullptr) {
        sqlite3_finalize(statement_);
    }
}

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), statement_(std::exchange(other.statement_, nullptr)) {}

// Moving on invalidates what the engine lent for the previous row, so Row copies text and blobs
// out. Constraint breaches surface here, not in prepare.
std::expected<bool, domain::StoreError> Statement::step() {
    const int code = sqlite3_step(statement_);
    if (code == SQLITE_ROW) {
        return true;
    }
    if (code == SQLITE_DONE) {
        return false;
    }
    return std::unexpected(unavailable_from_sql(*connection_));
}

}  // namespace velmarin::infra::sql
