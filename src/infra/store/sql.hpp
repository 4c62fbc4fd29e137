#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "domain/errors.hpp"

struct sqlite3;
struct sqlite3_stmt;

// A thin layer over the SQLCipher engine: one connection, statements prepared afresh with their
// parameters bound in order, rows read by column with their types checked. Every engine failure
// becomes StoreError::Unavailable with the engine's own text.
namespace velmarin::infra::sql {

using Param =
    std::variant<std::nullptr_t, std::int64_t, std::string_view, std::span<const std::uint8_t>>;
using Params = std::initializer_list<Param>;

// One row of a running statement. A column read as a type it does not hold gives an empty value
// and marks the row failed, so a reader reads on and the query refuses the whole answer.
class Row {
  public:
    explicit Row(sqlite3_stmt* statement) : statement_(statement) {}

    std::string text(int column);
    std::optional<std::string> optional_text(int column);
    std::int64_t integer(int column);
    std::optional<std::int64_t> optional_integer(int column);
    std::vector<std::uint8_t> blob(int column);

    // Why the row could not be read; none when every column had the type read.
    const std::optional<std::string>& failure() const { return failure_; }

  private:
    bool holds(int column, int type, bool null_allowed);
    sqlite3_stmt* statement_;
    std::optional<std::string> failure_;
};

class Connection {
  public:
    Connection() = default;
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Read-write, created when missing, without the engine's own mutex: the owner serialises
    // every use. The error is the engine's text.
    static std::expected<Connection, std::string> open(const std::filesystem::path& path);

    // Statements separated by semicolons, without parameters or rows.
    std::expected<void, domain::StoreError> execute_batch(const std::string& sql);
    // One statement; the number of rows it changed.
    std::expected<std::uint64_t, domain::StoreError> execute(std::string_view sql,
                                                             Params params = {});

    // The first row read by `read`, or none when there is no row.
    template <typename Read>
    auto query_one(std::string_view sql, Params params, Read read)
        -> std::expected<std::optional<std::invoke_result_t<Read, Row&>>, domain::StoreError>;
    // Every row read by `read`; a row that cannot be read fails the whole query.
    template <typename Read>
    auto query_all(std::string_view sql, Params params, Read read)
        -> std::expected<std::vector<std::invoke_result_t<Read, Row&>>, domain::StoreError>;

    std::string error_text() const;
    sqlite3* handle() const { return db_; }

  private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

// A prepared statement with its parameters bound; finalised when it goes.
class Statement {
  public:
    static std::expected<Statement, domain::StoreError> prepare(Connection& connection,
                                                                std::string_view sql,
                                                                Params params);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;

    // True when a row is ready to read, false when the statement is done.
    std::expected<bool, domain::StoreError> step();
    Row row() { return Row(statement_); }

  private:
    Statement(Connection& connection, sqlite3_stmt* statement)
        : connection_(&connection), statement_(statement) {}
    Connection* connection_;
    sqlite3_stmt* statement_;
};

domain::StoreError unavailable_from_sql(const Connection& connection);

// A transaction open on the connection. It is rolled back whenever it is left without its
// commit, by an error or by a throw: the one shared connection must never stay inside a
// transaction nobody will end, or every later write would join it and be lost at exit.
class Transaction {
  public:
    // `begin` is the statement that opens it ("BEGIN IMMEDIATE", "BEGIN DEFERRED").
    static std::expected<Transaction, domain::StoreError> begin(Connection& connection,
                                                                std::string_view begin);
    ~Transaction();
    Transaction(Transaction&& other) noexcept;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction& operator=(Transaction&&) = delete;

    // A commit that fails leaves the transaction to the rollback.
    std::expected<void, domain::StoreError> commit();

  private:
    explicit Transaction(Connection& connection) : connection_(&connection) {}
    Connection* connection_;  // none once committed
};

// Runs `step` (answering an expected value) inside a transaction opened by `begin`: everything it
// wrote stays, or none of it does.
template <typename Step>
auto in_transaction(Connection& connection, std::string_view begin, Step&& step)
    -> std::invoke_result_t<Step&> {
    auto transaction = Transaction::begin(connection, begin);
    if (!transaction) {
        return std::unexpected(transaction.error());
    }
    auto result = step();
    if (!result) {
        return result;
    }
    if (auto committed = transaction->commit(); !committed) {
        return std::unexpected(committed.error());
    }
    return result;
}

template <typename Read>
auto Connection::query_one(std::string_view sql, Params params, Read read)
    -> std::expected<std::optional<std::invoke_result_t<Read, Row&>>, domain::StoreError> {
    auto statement = Statement::prepare(*this, sql, params);
    if (!statement) {
        return std::unexpected(statement.error());
    }
    auto ready = statement->step();
    if (!ready) {
        return std::unexpected(ready.error());
    }
    if (!*ready) {
        return std::nullopt;
    }
    Row row = statement->row();
    auto value = read(row);
    if (row.failure()) {
        return std::unexpected(domain::StoreError::unavailable(*row.failure()));
    }
    return value;
}

template <typename Read>
auto Connection::query_all(std::string_view sql, Params params, Read read)
    -> std::expected<std::vector<std::invoke_result_t<Read, Row&>>, domain::StoreError> {
    auto statement = Statement::prepare(*this, sql, params);
    if (!statement) {
        return std::unexpected(statement.error());
    }
    std::vector<std::invoke_result_t<Read, Row&>> values;
    while (true) {
        auto ready = statement->step();
        if (!ready) {
            return std::unexpected(ready.error());
        }
        if (!*ready) {
            return values;
        }
        Row row = statement->row();
        values.push_back(read(row));
        if (row.failure()) {
            return std::unexpected(domain::StoreError::unavailable(*row.failure()));
        }
    }
}

}  // namespace velmarin::infra::sql
