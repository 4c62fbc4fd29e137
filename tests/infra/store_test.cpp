#include "infra/store/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/sync/panic_counter.hpp"
#include "infra/store/schema.hpp"
#include "tests/app/fakes/log_sink_fake.hpp"
#include "tests/infra/store_support.hpp"

namespace velmarin::infra {
namespace {

namespace fs = std::filesystem;
using app::testing::FakeLogSink;
using testing::make_at_version;

const std::string kOtherDeployment =
    "the database exists but this key does not open it; it belongs to another deployment";

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::int64_t integer(sql::Connection& connection, const std::string& query) {
    auto value = connection.query_one(query, {}, [](sql::Row& row) { return row.integer(0); });
    EXPECT_TRUE(value && *value) << query;
    return value && *value ? **value : -1;
}

std::string text(sql::Connection& connection, const std::string& query) {
    auto value = connection.query_one(query, {}, [](sql::Row& row) { return row.text(0); });
    EXPECT_TRUE(value && *value) << query;
    return value && *value ? **value : "<none>";
}

std::vector<std::string> migrated_versions(const FakeLogSink& sink) {
    std::vector<std::string> versions;
    for (const auto& event : sink.with_message("server.db migrated")) {
        EXPECT_EQ(event.target, "velmarin_infra::store");
        versions.push_back(event.field("version"));
    }
    return versions;
}

class OpenStore : public testing::ScratchDir {
  protected:
    void SetUp() override {
        ScratchDir::SetUp();
        sink_ = FakeLogSink::install();
    }
    void TearDown() override {
        FakeLogSink::uninstall();
        ScratchDir::TearDown();
    }
    std::shared_ptr<FakeLogSink> sink_;
};

TEST_F(OpenStore, AFreshDirectoryIsMigratedStepByStepToTheNewestSchema) {
    ASSERT_TRUE(open());
    EXPECT_EQ(migrated_versions(*sink_), (std::vector<std::string>{"1", "2", "3", "4", "5"}));

    auto connection = raw();
    EXPECT_EQ(integer(connection, "PRAGMA user_version"), 5);
    EXPECT_EQ(text(connection, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(text(connection, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(integer(connection,
                      "SELECT count(*) FROM sqlite_master WHERE name IN ('devices', 'audit', "
                      "'settings', 'relay_pairs', 'relay_envelopes', 'relay_audio', "
                      "'relay_queued_sums', 'relay_held_sums')"),
              8);
}

TEST_F(OpenStore, EachOlderSchemaIsBroughtUpFromWhereItStands) {
    for (int version = 0; version <= kSchemaVersion; ++version) {
        fs::remove_all(dir_);
        make_at_version(raw(), version);
        auto sink = FakeLogSink::install();
        ASSERT_TRUE(open()) << "from version " << version;
        std::vector<std::string> expected;
        for (int step = version + 1; step <= kSchemaVersion; ++step) {
            expected.push_back(std::to_string(step));
        }
        EXPECT_EQ(migrated_versions(*sink), expected) << "from version " << version;
        auto connection = raw();
        EXPECT_EQ(integer(connection, "PRAGMA user_version"), kSchemaVersion);
    }
}

TEST_F(OpenStore, RowsOfAnOlderSchemaStayAndGetNoClientVersion) {
    {
        auto connection = raw();
        make_at_version(std::move(connection), 2);
    }
    auto connection = raw();
    ASSERT_TRUE(connection.execute(
        "INSERT INTO devices (id, hwid, name, user_hint, status, secret_hash, enrolled_at) "
        "VALUES ('d1', 'h1', 'n', 'u', 'active', 'x', 5)"));
    ASSERT_TRUE(open());
    auto version = connection.query_one("SELECT client_version FROM devices WHERE id = 'd1'", {},
                                        [](sql::Row& row) { return row.optional_text(0); });
    ASSERT_TRUE(version && *version);
    EXPECT_EQ(**version, std::nullopt);
}

TEST_F(OpenStore, AFailingStepIsRolledBackAndTheStepsBeforeItStay) {
    {
        auto connection = raw();
        make_at_version(std::move(connection), 1);
    }
    {
        // Left behind by hand: schema 2 cannot make its table.
        auto connection = raw();
        ASSERT_TRUE(connection.execute("CREATE TABLE settings (x)"));
    }
    auto store = open_store(dir_, testing::kTestKey);
    ASSERT_FALSE(store);
    EXPECT_EQ(to_string(store.error()),
              "migration to schema 2 failed: table settings already exists");
    auto connection = raw();
    EXPECT_EQ(integer(connection, "PRAGMA user_version"), 1);
    EXPECT_TRUE(migrated_versions(*sink_).empty());
}

TEST_F(OpenStore, AnotherDeploymentsFilePlainSqliteAndGarbageAreRefusedAndLeftAsTheyWere) {
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {.name = "another key",
         .make = [&] { make_at_version(raw(std::string(64, 'b')), kSchemaVersion); }},
        {.name = "plain SQLite",
         .make =
             [&] {
                 auto connection = raw(std::nullopt);
                 ASSERT_TRUE(connection.execute("CREATE TABLE t (x)"));
             }},
        {.name = "garbage",
         .make =
             [&] {
                 fs::create_directories(dir_);
                 std::ofstream(dir_ / "server.db", std::ios::binary) << std::string(8192, '\x5a');
             }},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir_);
        c.make();
        const std::string before = slurp(dir_ / "server.db");
        auto store = open_store(dir_, testing::kTestKey);
        ASSERT_FALSE(store) << c.name;
        EXPECT_EQ(to_string(store.error()), kOtherDeployment) << c.name;
        EXPECT_TRUE(slurp(dir_ / "server.db") == before) << c.name;
    }
}

// The engine's own file system with the reads of whole pages failing as a damaged disk fails; the
// file's header, read on opening, still reads.
class FailingReads {
  public:
    FailingReads() {
        real_ = sqlite3_vfs_find("unix");
        vfs_ = *real_;
        vfs_.zName = "velmarin-failing-reads";
        vfs_.pAppData = this;
        vfs_.xOpen = &FailingReads::open;
        active_ = this;
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~FailingReads() {
        active_ = nullptr;
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(real_, 1);
    }
    FailingReads(const FailingReads&) = delete;
    FailingReads& operator=(const FailingReads&) = delete;

  private:
    // The file is the real one; only its table of methods is swapped for a copy whose reads fail.
    static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                    int* out_flags) {
        auto* self = static_cast<FailingReads*>(vfs->pAppData);
        const int opened = self->real_->xOpen(self->real_, name, file, flags, out_flags);
        if (opened == SQLITE_OK && file->pMethods != nullptr) {
            self->methods_ = *file->pMethods;
            self->real_read_ = file->pMethods->xRead;
            self->methods_.xRead = [](sqlite3_file* file, void* out, int size,
                                      sqlite3_int64 offset) {
                if (size > kHeaderBytes) {
                    errno = EIO;
                    return SQLITE_IOERR_READ;
                }
                return active_->real_read_(file, out, size, offset);
            };
            file->pMethods = &self->methods_;
        }
        return opened;
    }

    static constexpr int kHeaderBytes = 100;
    static inline FailingReads* active_ = nullptr;
    sqlite3_vfs* real_ = nullptr;
    sqlite3_vfs vfs_{};
    sqlite3_io_methods methods_{};
    int (*real_read_)(sqlite3_file*, void*, int, sqlite3_int64) = nullptr;
};

// Only a file that was read and did not open with the key belongs to another deployment; any
// other failure of the first read says what it is.
TEST_F(OpenStore, AFileThatCannotBeReadIsNotCalledAnotherDeployments) {
    struct Case {
        const char* name;
        std::function<void()> damage;
        bool failing_reads = false;
        std::string error;
    };
    const Case cases[] = {
        {.name = "an input/output error",
         .damage = [] {},
         .failing_reads = true,
         .error = " could not be read: disk I/O error (Input/output error)"},
        {.name = "a write-ahead log that cannot be opened",
         .damage = [&] { fs::create_directories(dir_ / "server.db-wal"); },
         .error = " could not be read: unable to open database file (Is a directory)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        ASSERT_TRUE(open());
        c.damage();
        std::optional<FailingReads> failing;
        if (c.failing_reads) {
            failing.emplace();
        }
        auto store = open_store(dir_, testing::kTestKey);
        failing.reset();
        ASSERT_FALSE(store);
        EXPECT_EQ(to_string(store.error()), (dir_ / "server.db").string() + c.error);
    }
}

TEST_F(OpenStore, ANewerSchemaIsRefusedAndLeftAsItWas) {
    {
        auto connection = raw();
        make_at_version(std::move(connection), kSchemaVersion);
        auto again = raw();
        ASSERT_TRUE(again.execute("PRAGMA user_version = " + std::to_string(kSchemaVersion + 1)));
    }
    const std::string before = slurp(dir_ / "server.db");
    auto store = open_store(dir_, testing::kTestKey);
    ASSERT_FALSE(store);
    EXPECT_EQ(to_string(store.error()),
              "server.db is at schema " + std::to_string(kSchemaVersion + 1) +
                  " and this build knows " + std::to_string(kSchemaVersion) +
                  "; it was written by a newer server");
    EXPECT_TRUE(slurp(dir_ / "server.db") == before);
}

TEST_F(OpenStore, AKeyFileKeyOpensWhatItMadeAndTheReopenMigratesNothing) {
    ASSERT_TRUE(open_store(dir_, std::nullopt));
    const std::string key = slurp(dir_ / "server.key");
    auto sink = FakeLogSink::install();
    ASSERT_TRUE(open_store(dir_, std::nullopt));
    EXPECT_TRUE(migrated_versions(*sink).empty());
    EXPECT_EQ(slurp(dir_ / "server.key"), key);
    auto connection = raw(key);
    EXPECT_EQ(integer(connection, "PRAGMA user_version"), kSchemaVersion);
}

TEST_F(OpenStore, ADataDirectoryThatCannotBeMadeGivesTheSystemsText) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "file").close();
    auto store = open_store(dir_ / "file" / "data", testing::kTestKey);
    ASSERT_FALSE(store);
    EXPECT_EQ(to_string(store.error()), "Not a directory");
}

TEST_F(OpenStore, ForeignKeysAreEnforced) {
    auto store = open();
    ASSERT_TRUE(store);
    auto inserted = store->run_blocking([](sql::Connection& connection) {
        return connection.execute(
            "INSERT INTO relay_pairs (first_id, second_id, paired_at) VALUES ('a', 'b', 1)");
    });
    ASSERT_FALSE(inserted);
    EXPECT_EQ(to_string(inserted.error()), "FOREIGN KEY constraint failed");
}

class Settings : public testing::ScratchDir {};

TEST_F(Settings, ReadWriteClaimAndDeleteFollowTheirRules) {
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->read_setting("graphics_cards").value(), std::nullopt);

    ASSERT_TRUE(store->write_setting("graphics_cards", "one"));
    ASSERT_TRUE(store->write_setting("graphics_cards", "two"));
    EXPECT_EQ(store->load_setting("graphics_cards").value(), std::optional<std::string>("two"));

    EXPECT_EQ(store->claim_setting("admin_password", "first"), 1u);
    EXPECT_EQ(store->claim_setting("admin_password", "second"), 0u);
    EXPECT_EQ(store->read_setting("admin_password").value(), std::optional<std::string>("first"));

    EXPECT_EQ(store->insert_setting_if_absent("ca_certificate", "made"), "made");
    EXPECT_EQ(store->insert_setting_if_absent("ca_certificate", "again"), "made");

    EXPECT_EQ(store->delete_setting("admin_key"), 0u);
    EXPECT_EQ(store->delete_setting("admin_password"), 1u);
    EXPECT_EQ(store->read_setting("admin_password").value(), std::nullopt);

    ASSERT_TRUE(store->write_setting("empty", ""));
    EXPECT_EQ(store->read_setting("empty").value(), std::optional<std::string>(""));
}

TEST_F(Settings, AValueIsReadWhileAnotherStepHoldsTheDatabaseAndIsTheLastWritten) {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->has_reader());
    ASSERT_TRUE(store->write_setting("withheld_models", "one"));
    ASSERT_TRUE(store->write_setting("withheld_models", "two"));

    auto read = testing::read_while_database_held(
        *store, [&] { return store->read_setting("withheld_models"); });
    ASSERT_TRUE(read) << "the setting waited for the database";
    EXPECT_EQ(read->value(), std::optional<std::string>("two"));
}

TEST_F(Settings, GetOrCreateMakesACandidateEveryTimeAndKeepsTheFirst) {
    auto store = open();
    ASSERT_TRUE(store);
    int made = 0;
    auto candidate = [&]() -> Store::Result<std::string> { return "v" + std::to_string(++made); };
    EXPECT_EQ(store->setting_or_create("deployment_id", candidate), "v1");
    EXPECT_EQ(store->setting_or_create("deployment_id", candidate), "v1");
    EXPECT_EQ(made, 2);

    auto refused = store->setting_or_create("ca_key", []() -> Store::Result<std::string> {
        return std::unexpected(domain::StoreError::unavailable("no key could be made"));
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(to_string(refused.error()), "no key could be made");
    EXPECT_EQ(store->read_setting("ca_key").value(), std::nullopt);

    auto hex = store->setting_or_create_random_hex("enrolment_secret", 12);
    ASSERT_TRUE(hex);
    EXPECT_EQ(hex->size(), 24u);
    EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);
    auto id = store->setting_or_create_uuid("deployment_uuid");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 8u);
    EXPECT_EQ(store->setting_or_create_uuid("deployment_uuid"), *id);
}

TEST_F(Settings, GetOrCreateRacingFromTwoConnectionsEndsWithOneValueForEveryone) {
    // Two processes on one file: each has its own connection and its own lock.
    auto first = open();
    auto second = open();
    ASSERT_TRUE(first && second);
    constexpr int kCallers = 8;
    std::vector<std::string> got(kCallers);
    {
        std::vector<std::jthread> callers;
        for (int i = 0; i < kCallers; ++i) {
            callers.emplace_back([&, i] {
                auto& store = i % 2 == 0 ? *first : *second;
                auto value = store.setting_or_create_random_hex("session_signing_key", 16);
                got[i] = value ? *value : "error: " + to_string(value.error());
            });
        }
    }
    for (const auto& value : got) {
        EXPECT_EQ(value, got[0]);
    }
    EXPECT_EQ(got[0].size(), 32u) << got[0];
}

TEST_F(Settings, AStepThatThrowsIsUnavailableAndTheNextOneWorks) {
    auto store = open();
    ASSERT_TRUE(store);
    auto sink = FakeLogSink::install();
    const auto panics = app::panic_count();
    auto failed = store->run_blocking(
        [](sql::Connection&) -> Store::Result<int> { throw std::runtime_error("boom"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(to_string(failed.error()), "a database step failed: boom");
    EXPECT_EQ(sink->with_message("a task panicked").size(), 1u);

    // Two more steps on the connection it held: each is told of the panic; a read goes on the
    // reader, which the panic never held.
    ASSERT_TRUE(store->write_setting("after", "works"));
    EXPECT_EQ(store->insert_setting_if_absent("after", "again").value(), "works");
    EXPECT_EQ(store->read_setting("after").value(), std::optional<std::string>("works"));
    EXPECT_EQ(
        sink->with_message("a task panicked while holding this lock; carrying on with what it "
                           "left")
            .size(),
        2u);
    EXPECT_GE(app::panic_count(), panics + 3);
    FakeLogSink::uninstall();
}

// An allocation failure in a row reader, inside a transaction: the transaction must not stay open
// on the shared connection, or every later write would join it, be reported done and be lost.
TEST_F(Settings, ARowReaderThatThrowsInsideATransactionLeavesItRolledBack) {
    auto store = open();
    ASSERT_TRUE(store);
    auto sink = FakeLogSink::install();
    auto failed = store->run_blocking([](sql::Connection& connection) {
        return sql::in_transaction(
            connection, "BEGIN IMMEDIATE", [&]() -> Store::Result<std::vector<int>> {
                if (auto written = connection.execute(
                        "INSERT INTO settings (name, value) VALUES ('inside', 'lost')");
                    !written) {
                    return std::unexpected(written.error());
                }
                return connection.query_all("SELECT name FROM settings", {},
                                            [](sql::Row&) -> int { throw std::bad_alloc(); });
            });
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(to_string(failed.error()), "a database step failed: std::bad_alloc");

    ASSERT_TRUE(store->write_setting("after", "kept"));
    // Another connection sees only what was committed.
    auto other = raw();
    EXPECT_EQ(text(other, "SELECT value FROM settings WHERE name = 'after'"), "kept");
    EXPECT_EQ(integer(other, "SELECT count(*) FROM settings WHERE name = 'inside'"), 0);
    FakeLogSink::uninstall();
}

TEST_F(Settings, ARowOfAnUnexpectedTypeIsAnErrorNotAValue) {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->run_blocking([](sql::Connection& connection) {
        return connection.execute("INSERT INTO settings (name, value) VALUES ('n', X'07')");
    }));
    auto read = store->read_setting("n");
    ASSERT_FALSE(read);
    EXPECT_EQ(to_string(read.error()), "column 0 (value) holds BLOB where TEXT was expected");
}

}  // namespace
}  // namespace velmarin::infra
