// The SQLCipher build must encrypt, refuse a wrong key and speak SQLite 3.51.
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

// The process id in the directory name keeps concurrent runs apart, and removing an old file makes
// the first key set the encryption of a new database.
std::filesystem::path temp_db(const char* name) {
    auto dir = std::filesystem::temp_directory_path() / ("velmarin-sqlcipher-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto path = dir / name;
    std::filesystem::remove(path);
    return path;
}

int exec(sqlite3* db, const std::string& sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

// The x'...' form with 64 hex digits gives SQLCipher the 32-byte key itself, with no passphrase
// derivation.
const std::string kKey = "PRAGMA key = \"x'" + std::string(64, 'a') + "'\"";
const std::string kWrongKey = "PRAGMA key = \"x'" + std::string(64, 'b') + "'\"";

}  // namespace

TEST(SqlCipher, RawKeyOpensAndWrongKeyFailsFirstRead) {
    auto path = temp_db("keyed.db");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(exec(db, kKey), SQLITE_OK);
    ASSERT_EQ(exec(db, "PRAGMA journal_mode=WAL"), SQLITE_OK);
    ASSERT_EQ(exec(db, "CREATE TABLE t(k TEXT PRIMARY KEY, v INTEGER)"), SQLITE_OK);
    // The first insert stores 1; the second conflicts on 'a' and adds one, so 2 is expected after
    // reopening.
    ASSERT_EQ(exec(db, "INSERT INTO t VALUES('a',1) ON CONFLICT(k) DO UPDATE SET v=v+1"), SQLITE_OK);
    ASSERT_EQ(exec(db, "INSERT INTO t VALUES('a',1) ON CONFLICT(k) DO UPDATE SET v=v+1"), SQLITE_OK);
    sqlite3_close(db);

    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // Setting a wrong key still returns SQLITE_OK, because the key is not tried until a page is
    // read. The SELECT is what brings out SQLITE_NOTADB.
    ASSERT_EQ(exec(db, kWrongKey), SQLITE_OK);
    EXPECT_EQ(exec(db, "SELECT count(*) FROM sqlite_master"), SQLITE_NOTADB);
    sqlite3_close(db);

    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(exec(db, kKey), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k='a'", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 2);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    // The number is major * 1000000 + minor * 1000 + patch, so 3051000 is 3.51.0.
    EXPECT_GE(sqlite3_libversion_number(), 3051000);
}
