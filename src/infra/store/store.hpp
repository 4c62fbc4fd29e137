#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "app/sync/named_lock.hpp"
#include "app/sync/panic_report.hpp"
#include "domain/errors.hpp"
#include "infra/store/sql.hpp"

namespace velmarin::infra {

// A practice server's handle on server.db: one connection behind the lock "the database", shared
// by every store-backed adapter. Each operation holds the lock for all of its statements, so no
// other operation runs between them. Statements run on the caller's thread (every call has its
// own); nothing here retries.
//
// Beside it, where the file keeps a write-ahead log, a second connection that only reads, behind
// its own lock "the database's reader": for long reads of large rows (a queue of sealed reports
// handed over), which would otherwise hold every sign-in and call behind them. It sees what was
// committed when its read began, as any reader of the log does.
class Store {
  public:
    template <typename T>
    using Result = std::expected<T, domain::StoreError>;

    explicit Store(sql::Connection connection, std::optional<sql::Connection> reader = {})
        : connection_(std::move(connection)) {
        if (reader) {
            reader_ = std::make_unique<app::Guarded<sql::Connection>>(std::move(*reader));
        }
    }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Runs one database step on the connection under the lock. A step that throws is a panic:
    // it is counted and logged, the lock remembers it, and the caller gets Unavailable.
    template <typename Step>
    auto run_blocking(Step&& step) -> std::invoke_result_t<Step, sql::Connection&>;
    // Runs a step that only reads on the reader, under its own lock; on the connection above,
    // when there is no reader. The step writes nothing: the reader refuses writes.
    template <typename Step>
    auto run_reading(Step&& step) -> std::invoke_result_t<Step, sql::Connection&>;
    bool has_reader() const { return reader_ != nullptr; }

    // The settings table. Names are the system's own; values are texts.
    Result<std::optional<std::string>> read_setting(std::string_view name);
    Result<std::optional<std::string>> load_setting(std::string_view name) {
        return read_setting(name);
    }
    // Stores the value unless the name has a row; answers the stored value, the given one or the
    // one that was there.
    Result<std::string> insert_setting_if_absent(std::string_view name, std::string_view value);
    // The get-or-create sequence: a candidate is made on every call, inserted unless the name has
    // a row, and the row is read back, so every caller ends up with the first stored value.
    // A candidate that cannot be made gives its own error and writes nothing.
    Result<std::string> setting_or_create(
        std::string_view name, const std::function<Result<std::string>()>& make_candidate);
    // Get-or-create with `bytes` random bytes as lowercase hexadecimal.
    Result<std::string> setting_or_create_random_hex(std::string_view name, std::size_t bytes);
    // Get-or-create with the first 8 characters of a new random (version 4) UUID.
    Result<std::string> setting_or_create_uuid(std::string_view name);
    // Creates the row or replaces its value.
    Result<void> write_setting(std::string_view name, std::string_view value);
    // Stores the value only when the name is free; answers 1 when it did, 0 when it was taken.
    Result<std::uint64_t> claim_setting(std::string_view name, std::string_view value);
    // Answers the number of rows removed, 0 or 1.
    Result<std::uint64_t> delete_setting(std::string_view name);

  private:
    template <typename Step>
    static auto run_on(app::Guarded<sql::Connection>& guarded, std::string_view name, Step&& step)
        -> std::invoke_result_t<Step, sql::Connection&>;

    app::Guarded<sql::Connection> connection_;
    std::unique_ptr<app::Guarded<sql::Connection>> reader_;
};

// Opens (creating when missing) server.db in the data directory with its key, proves the key,
// and brings the schema up to kSchemaVersion. `environment_key` is VELMARIN_DB_KEY as the process
// found it. Every failure is Unavailable with the text for the operator.
std::expected<std::shared_ptr<Store>, domain::StoreError> open_store(
    const std::filesystem::path& data_dir, const std::optional<std::string>& environment_key);

// Unlocks a freshly opened connection with the key text and migrates it.
std::expected<std::shared_ptr<Store>, domain::StoreError> unlock_and_migrate(
    sql::Connection connection, const std::string& key);

template <typename Step>
auto Store::run_blocking(Step&& step) -> std::invoke_result_t<Step, sql::Connection&> {
    return run_on(connection_, "the database", std::forward<Step>(step));
}

template <typename Step>
auto Store::run_reading(Step&& step) -> std::invoke_result_t<Step, sql::Connection&> {
    if (!reader_) {
        return run_blocking(std::forward<Step>(step));
    }
    return run_on(*reader_, "the database's reader", std::forward<Step>(step));
}

template <typename Step>
auto Store::run_on(app::Guarded<sql::Connection>& guarded, std::string_view name, Step&& step)
    -> std::invoke_result_t<Step, sql::Connection&> {
    try {
        auto connection = app::lock_or_recover(guarded, name);
        return std::forward<Step>(step)(*connection);
    } catch (...) {
        // Outside the lock: its guard has seen the holder unwind and marks it.
        app::report_panic(name, std::current_exception());
        std::string what = "a database step failed";
        try {
            std::rethrow_exception(std::current_exception());
        } catch (const std::exception& e) {
            what += ": " + std::string(e.what());
        } catch (...) {
        }
        return std::unexpected(domain::StoreError::unavailable(std::move(what)));
    }
}

}  // namespace velmarin::infra
