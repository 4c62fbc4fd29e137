// A practice server on its own encrypted database: what the first start makes, what later
// starts find, and the files an operator may hand it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <thread>

#include "grpc/health/v1/health.grpc.pb.h"
#include "infra/store/schema.hpp"
#include "infra/store/sql.hpp"
#include "infra/store/store.hpp"
#include "server_process.hpp"
#include "testing/support/wait.hpp"

// POSIX leaves this declaration to the program. run_as_nobody copies from it because posix_spawn
// gives the child exactly the environment it is handed.
extern char** environ;

namespace velmarin::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Sixty-four hex digits in upper case: a well-formed key once lower-cased. Dropping its first
// character leaves 63, which makes the malformed variant.
const std::string kUpperKey = std::string(32, 'A') + std::string(32, 'B');

// Only the nine permission bits are compared; the mask removes the file type that stat puts in the
// same field. When stat fails, the failure is recorded and the zeroed struct yields 0.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// server.db as another program opens it: with a key (or none), nothing migrated.
std::optional<infra::sql::Connection> raw(const std::filesystem::path& db,
                                          const std::optional<std::string>& key) {
    auto connection = infra::sql::Connection::open(db);
    if (!connection) {
        return std::nullopt;
    }
    // The key has to be given before anything else touches the database. The x'...' form passes
    // the 64 digits as the raw key rather than as a passphrase. Setting it does not test it: a
    // wrong key shows only at the first read, so callers must run a query to learn whether it
    // fits.
    if (key) {
        EXPECT_TRUE(connection->execute("PRAGMA key = \"x'" + *key + "'\""));
    }
    return std::move(*connection);
}

// A failed query and a result without a value both come back as nullopt. Column 0 is read as text,
// which is why queries for numbers cast them first.
std::optional<std::string> text_of(infra::sql::Connection& connection, const std::string& query) {
    auto value = connection.query_one(query, {}, [](infra::sql::Row& row) { return row.text(0); });
    return value && *value ? std::optional(**value) : std::nullopt;
}

// GoogleTest builds a new fixture object for each test, so no data directory is shared between
// tests. Within one test the directory outlives stop(), which lets a later start() find what an
// earlier one left.
class Practice : public ::testing::Test {
  protected:
    // Starts a practice server; answers whether it printed its readiness line.
    bool start(std::map<std::string, std::string> env = {}) {
        // Set last so that it wins over the caller's map. The log checks look for plain text,
        // which colour codes would split.
        env["NO_COLOR"] = "1";
        // Raised before stderr_path() is evaluated below, so the first start writes stderr-1.txt,
        // the second stderr-2.txt, and stderr_text() reads the log of the latest start alone.
        ++starts_;
        // Port 0 lets the kernel choose a free port, which the readiness line then reports.
        // emplace destroys any ServerProcess still held from an earlier start.
        server_.emplace(
            std::vector<std::string>{"--data-dir", data_dir().string(), "--insecure-no-tls",
                                     "--admin", "", "--bind", "127.0.0.1:0"},
            env, stderr_path());
        auto line = server_->read_line(60s);
        // No line and a line that does not parse both count as not ready. server_ stays engaged in
        // that case, so the test can still wait for the exit status, and port_ falls back to 0
        // instead of keeping the port of an earlier start.
        const auto ready = line ? parse_readiness(*line) : std::nullopt;
        port_ = ready ? ready->port : 0;
        return ready.has_value();
    }
    void stop() {
        // Without a held server this does nothing, so a second call is harmless. Once it returns
        // after a clean exit the process has ended, and its log can be read as complete.
        if (server_) {
            server_->signal(SIGTERM);
            EXPECT_EQ(server_->wait_exit(30s), 0) << stderr_text();
            server_.reset();
        }
    }
    std::filesystem::path data_dir() const { return dir_.path() / "data"; }
    std::filesystem::path stderr_path() const {
        return dir_.path() / ("stderr-" + std::to_string(starts_) + ".txt");
    }
    std::string stderr_text() const { return read_file(stderr_path()); }
    std::string key_file() const { return read_file(data_dir() / "server.key"); }
    // A store opened the way the server opens it, for setting rows up before a start.
    std::shared_ptr<infra::Store> store_with(const std::string& key) {
        // Opening creates the data directory and the database when they do not exist yet. A
        // failure is recorded with its text and comes back as null. Tests let go of the returned
        // pointer before they start a server on the same directory.
        auto store = infra::open_store(data_dir(), key);
        EXPECT_TRUE(store) << (store ? "" : to_string(store.error()));
        return store ? *store : nullptr;
    }

    // Whether the server on `port` answers a health check.
    static bool serving(int port) {
        auto health = grpc::health::v1::Health::NewStub(grpc::CreateChannel(
            "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
        grpc::ClientContext context;
        // Bounds the call, so a server that accepts the connection but never answers gives false
        // rather than hanging the test.
        context.set_deadline(std::chrono::system_clock::now() + 10s);
        grpc::health::v1::HealthCheckResponse response;
        // The answer rests on the status of the call itself; the field inside the response is not
        // consulted.
        return health->Check(&context, {}, &response).ok();
    }

    // Members are destroyed in reverse order, so being declared first keeps the directory in place
    // until server_ is gone.
    TempDir dir_;
    int starts_ = 0;
    int port_ = 0;
    std::optional<ServerProcess> server_;
};

TEST_F(Practice, AFreshDirectoryGetsAPrivateKeyAndAnEncryptedDatabaseAtTheNewestSchema) {
    ASSERT_TRUE(start()) << stderr_text();
    stop();
    const std::string log = stderr_text();
    EXPECT_EQ(occurrences(log, "generated the database key"), 1u) << log;
    // A new database climbs through each schema version from 1 to the newest and logs one line per
    // step.
    for (int version = 1; version <= infra::kSchemaVersion; ++version) {
        EXPECT_THAT(log, HasSubstr("server.db migrated version=" + std::to_string(version)));
    }
    EXPECT_THAT(log, HasSubstr("serving"));
    EXPECT_THAT(log, HasSubstr("mode=OnPrem"));

    EXPECT_EQ(mode_of(data_dir()), 0700u);
    EXPECT_EQ(mode_of(data_dir() / "server.key"), 0600u);
    const std::string key = key_file();
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}"))) << key;

    // Opening the file with the text of server.key shows that the stored key is the one that
    // encrypts the database.
    auto keyed = raw(data_dir() / "server.db", key);
    ASSERT_TRUE(keyed);
    EXPECT_EQ(text_of(*keyed, "SELECT CAST(user_version AS TEXT) FROM pragma_user_version"),
              std::to_string(infra::kSchemaVersion));
    // WAL mode is recorded in the database file, so a later connection reports what the server
    // chose.
    EXPECT_EQ(text_of(*keyed, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(text_of(*keyed, "PRAGMA integrity_check"), "ok");
    for (const std::optional<std::string>& other :
         {std::optional(std::string(64, '0')), std::optional<std::string>()}) {
        // Opening is expected to succeed here, since no page has been read yet. The query on
        // sqlite_master is the first real read, and that is what must fail.
        auto wrong = raw(data_dir() / "server.db", other);
        ASSERT_TRUE(wrong);
        EXPECT_FALSE(text_of(*wrong, "SELECT CAST(count(*) AS TEXT) FROM sqlite_master"));
    }

    // The second start has a log file of its own, so the absence of the migration and key lines
    // speaks for this start only.
    ASSERT_TRUE(start()) << stderr_text();
    stop();
    EXPECT_THAT(stderr_text(), Not(HasSubstr("server.db migrated")));
    EXPECT_THAT(stderr_text(), Not(HasSubstr("generated the database key")));
    EXPECT_EQ(key_file(), key);
}

TEST_F(Practice, AKeyFromTheEnvironmentIsTakenLowerCasedAndNoKeyFileIsWritten) {
    // The spaces, tab and newline around the digits must be stripped as well as the letters
    // lowered for this value to be accepted.
    ASSERT_TRUE(start({{"VELMARIN_DB_KEY", " \t" + kUpperKey + "\n"}})) << stderr_text();
    stop();
    EXPECT_THAT(stderr_text(), HasSubstr("database key taken from the environment"));
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "server.key"));
    auto keyed = raw(data_dir() / "server.db", std::string(32, 'a') + std::string(32, 'b'));
    ASSERT_TRUE(keyed);
    EXPECT_EQ(text_of(*keyed, "PRAGMA integrity_check"), "ok");

    // A malformed variable is refused aloud; this database's key is not in any file, so the
    // key generated in its place does not open it.
    ASSERT_FALSE(start({{"VELMARIN_DB_KEY", kUpperKey.substr(1)}}));
    // start() returns once no readiness line came; waiting for the exit gives the status and makes
    // sure the error text has been written in full.
    EXPECT_EQ(server_->wait_exit(30s), 1);
    EXPECT_THAT(stderr_text(),
                HasSubstr("ERROR velmarin_infra::store::key: VELMARIN_DB_KEY is not 64 hex "
                          "characters and was ignored"));
    EXPECT_THAT(stderr_text(),
                HasSubstr("Error: the database exists but this key does not open it; it belongs "
                          "to another deployment"));
    // The replacement key is written although the start then fails, because generating a key comes
    // before trying it on the database.
    EXPECT_TRUE(std::filesystem::exists(data_dir() / "server.key"));
    server_.reset();
}

TEST_F(Practice, AnotherDeploymentsDatabaseOrANewerSchemaEndsStartUpAndIsLeftAsItWas) {
    {
        // The inner block closes the store before its bytes are read below, so the snapshot is of
        // a database at rest.
        auto store = store_with(std::string(64, 'c'));
        ASSERT_TRUE(store);
    }
    // No key is passed in the environment, so the server takes this one from the file. The
    // temporary stream flushes and closes at the end of the statement.
    std::ofstream(data_dir() / "server.key") << std::string(64, 'd');
    const std::string before = read_file(data_dir() / "server.db");
    EXPECT_FALSE(start());
    EXPECT_EQ(server_->wait_exit(30s), 1);
    EXPECT_THAT(stderr_text(),
                HasSubstr("Error: the database exists but this key does not open it; it belongs "
                          "to another deployment\n"));
    // Compared inside EXPECT_TRUE so that a mismatch does not print two binary files.
    EXPECT_TRUE(read_file(data_dir() / "server.db") == before);

    // Opening the stream truncates the file, so the matching key replaces the wrong one. From here
    // on only the schema number can stop the start.
    std::ofstream(data_dir() / "server.key") << std::string(64, 'c');
    {
        auto keyed = raw(data_dir() / "server.db", std::string(64, 'c'));
        ASSERT_TRUE(keyed);
        // One above the newest version this build knows is the smallest number that must be
        // refused.
        ASSERT_TRUE(
            keyed->execute("PRAGMA user_version = " + std::to_string(infra::kSchemaVersion + 1)));
    }
    EXPECT_FALSE(start());
    EXPECT_EQ(server_->wait_exit(30s), 1);
    EXPECT_THAT(
        stderr_text(),
        HasSubstr("Error: server.db is at schema " + std::to_string(infra::kSchemaVersion + 1) +
                  " and this build knows " + std::to_string(infra::kSchemaVersion) +
                  "; it was written by a newer server\n"));
}

TEST_F(Practice, AnOlderDeploymentsAdminKeyBecomesItsPasswordAndABadCardRowIsWrittenBack) {
    const std::string key(64, 'e');
    {
        auto store = store_with(key);
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->write_setting("admin_key", "the old admin key"));
        // The row names "off" twice and lacks the other fields of a full one. The server must
        // start regardless and replace it with the defaults checked at the end.
        ASSERT_TRUE(store->write_setting("graphics_cards", R"({"off":[],"off":[]})"));
    }
    ASSERT_TRUE(start({{"VELMARIN_DB_KEY", key}})) << stderr_text();
    stop();
    // Counted rather than merely searched for, since the notice must appear exactly once.
    EXPECT_EQ(occurrences(stderr_text(),
                          "the admin key this deployment already had is now its administrator "
                          "password. It is unchanged, nothing will print it again, and it can be "
                          "changed from the admin page."),
              1u);
    EXPECT_THAT(stderr_text(),
                HasSubstr("the card settings could not be read; using the defaults"));

    auto store = store_with(key);
    ASSERT_TRUE(store);
    // value() throws if the read itself failed, so nullopt here means the old setting is really
    // gone and not that it could not be read.
    EXPECT_EQ(store->read_setting("admin_key").value(), std::nullopt);
    auto hash = store->read_setting("admin_password").value();
    ASSERT_TRUE(hash);
    // The prefix pins the algorithm and its cost: Argon2id version 19, 19456 KiB of memory, two
    // passes, one lane. The salt and hash after it differ from run to run and are left unchecked.
    EXPECT_TRUE(hash->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *hash;
    EXPECT_EQ(store->read_setting("graphics_cards").value(),
              std::optional<std::string>(R"({"off":[],"order":[],"formatting":"auto","seen":[]})"));
}

TEST_F(Practice, StartsKilledAtAnyMomentLeaveAKeyAndADatabaseTheNextStartOpens) {
    std::mt19937_64 random(velmarin::testing::test_seed(
        "StartsKilledAtAnyMomentLeaveAKeyAndADatabaseTheNextStartOpens"));
    for (int round = 0; round < 8; ++round) {
        // Rounds 0 and 4 begin with no data directory; the three rounds after each of them begin
        // with whatever the last kill left behind.
        if (round % 4 == 0) {
            std::filesystem::remove_all(data_dir());
        }
        // This bypasses start(), which would wait for readiness. starts_ is not raised, so all
        // eight rounds write to stderr-0.txt.
        server_.emplace(
            std::vector<std::string>{"--data-dir", data_dir().string(), "--insecure-no-tls",
                                     "--admin", "", "--bind", "127.0.0.1:0"},
            std::map<std::string, std::string>{{"NO_COLOR", "1"}}, stderr_path());
        // This wait is the moment of the kill, anywhere in the first 400 ms of a start; the
        // seed printed above replays the same moments.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
        // SIGKILL cannot be caught, so the server gets no chance to finish a write or tidy up.
        server_->signal(SIGKILL);
        // The process must be gone before the next round uses, or removes, the same directory.
        server_->wait_exit(30s);
        server_.reset();
    }
    // Runs on what round 7 left, with nothing removed in between. A key file cut short by a kill
    // would fail the pattern below.
    ASSERT_TRUE(start()) << stderr_text();
    stop();
    EXPECT_TRUE(std::regex_match(key_file(), std::regex("[0-9a-f]{64}")));
}

TEST_F(Practice, TheAuditHistoryIsTrimmedOncePerStartBeforeServing) {
    const std::string key(64, 'f');
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
                         .time_since_epoch()
                         .count();
    // The store is released when the lambda returns, leaving the database free for the next server
    // start. An ASSERT in here leaves only the lambda, not the test.
    auto run = [&](const std::string& statement) {
        auto store = store_with(key);
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->run_blocking(
            [&](infra::sql::Connection& connection) { return connection.execute(statement); }));
    };
    // Two rows older than 400 days, then 50,003 young ones.
    run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50005) "
        "INSERT INTO audit (at, event) SELECT CASE WHEN i <= 2 THEN " +
        std::to_string(now - 34'560'000 - 60) + " ELSE " + std::to_string(now) +
        " END, 'revoked' FROM n");

    ASSERT_TRUE(start({{"VELMARIN_DB_KEY", key}})) << stderr_text();
    stop();
    const std::string first = stderr_text();
    // Five rows go for two reasons. Rows 1 and 2 lie 60 seconds beyond 400 days (34,560,000
    // seconds); the 50,003 that remain are three over a limit of 50,000, so rows 3 to 5, the
    // oldest ids, go as well.
    const auto trimmed = first.find("forgot history older than the retention window rows=5");
    ASSERT_NE(trimmed, std::string::npos) << first;
    // The position in the log stands for the order of the work: trimming must be reported before
    // the server announces that it serves.
    EXPECT_LT(trimmed, first.find("serving"));
    {
        auto store = store_with(key);
        auto kept = store->run_blocking([](infra::sql::Connection& connection) {
            return connection.query_one("SELECT count(*) || ' ' || min(id) FROM audit", {},
                                        [](infra::sql::Row& row) { return row.text(0); });
        });
        ASSERT_TRUE(kept && *kept);
        // 50,005 rows less five leaves 50,000, and the smallest id left is 6, which shows that the
        // lowest ids were the ones removed.
        EXPECT_EQ(**kept, "50000 6");
    }

    ASSERT_TRUE(start({{"VELMARIN_DB_KEY", key}})) << stderr_text();
    stop();
    EXPECT_THAT(stderr_text(), Not(HasSubstr("forgot history")));

    // RAISE(ABORT) makes the delete fail with this text, which the warning must then carry as its
    // error.
    run("CREATE TRIGGER no_trim BEFORE DELETE ON audit BEGIN SELECT RAISE(ABORT, 'the history "
        "stays'); END");
    // The trigger fires per deleted row, so it needs a row that is due to go; time 0 is far older
    // than the retention window.
    run("INSERT INTO audit (at, event) VALUES (0, 'revoked')");
    // A failed trim is only a warning: the server must still become ready.
    ASSERT_TRUE(start({{"VELMARIN_DB_KEY", key}})) << stderr_text();
    stop();
    EXPECT_THAT(stderr_text(), HasSubstr("WARN velmarin_server: the audit table could not be "
                                         "trimmed error=the history stays"));
}

TEST_F(Practice, HeldAudioLivesInAPrivateDirectoryAndAFileInItsPlaceEndsStartUp) {
    ASSERT_TRUE(start()) << stderr_text();
    stop();
    EXPECT_EQ(mode_of(data_dir() / "relay"), 0700u);

    std::filesystem::remove_all(data_dir() / "relay");
    // An ordinary file under the directory's name cannot be turned into a directory, so start-up
    // has to end with the system's error instead of serving without the relay store.
    std::ofstream(data_dir() / "relay") << "not a directory";
    EXPECT_FALSE(start());
    EXPECT_EQ(server_->wait_exit(30s), 1);
    EXPECT_THAT(stderr_text(), HasSubstr("Not a directory"));
    server_.reset();
}

TEST_F(Practice, WhatNobodyCameBackForGoesAtStartWithItsFiles) {
    const std::string key(64, 'e');
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
                         .time_since_epoch()
                         .count();
    // One day is 86,400 seconds; the LL suffix keeps the product in 64 bits. Envelopes of 31 and
    // 29 days, and takes of 8 and 6 days, sit on either side of their respective limits.
    const auto days_ago = [&](int days) { return std::to_string(now - days * 86'400LL); };
    {
        auto store = store_with(key);
        ASSERT_TRUE(store);
        for (const std::string& statement : {
                 // The explicit std::string gives this element the same type as the concatenations
                 // after it, which the deduced list requires. The devices go in first because the
                 // later rows name them as sender and receiver.
                 std::string("INSERT INTO devices (id, hwid, name, user_hint, status, secret_hash, "
                             "enrolled_at) VALUES ('a', 'hw-a', 'A', '', 'active', 'x', 0), "
                             "('b', 'hw-b', 'B', '', 'active', 'x', 0)"),
                 "INSERT INTO relay_envelopes (from_id, to_id, report_id, handoff_number, kind, "
                 "sealed, queued_at) VALUES ('a', 'b', 'old', 1, 'handoff', x'00', " +
                     days_ago(31) + "), ('a', 'b', 'young', 1, 'handoff', x'00', " + days_ago(29) +
                     ")",
                 "INSERT INTO relay_audio (id, from_id, to_id, report_id, take_id, digest, bytes, "
                 "queued_at) VALUES (7, 'a', 'b', 'r', 'old', 'd', 3, " +
                     days_ago(8) + "), (8, 'a', 'b', 'r', 'young', 'd', 3, " + days_ago(6) + ")",
             }) {
            ASSERT_TRUE(store->run_blocking([&](infra::sql::Connection& connection) {
                return connection.execute(statement);
            })) << statement;
        }
    }
    std::filesystem::create_directories(data_dir() / "relay");
    for (const char* name : {"7.bin", "8.bin"}) {
        // The file name is the id of the row in relay_audio, so 7.bin belongs to the old take and
        // 8.bin to the young one.
        std::ofstream(data_dir() / "relay" / name) << "abc";
    }

    ASSERT_TRUE(start({{"VELMARIN_DB_KEY", key}})) << stderr_text();
    // Read repeatedly while the server runs, since a readiness line does not promise that the
    // sweep has been logged.
    const auto swept = [&] {
        return stderr_text().find("what nobody came back for was dropped envelopes=1 takes=1") !=
               std::string::npos;
    };
    // The result is kept until after stop(), so the server is shut down before a failure is
    // reported and the printed log is whole.
    const bool was_swept = velmarin::testing::wait_until(swept);
    stop();
    EXPECT_TRUE(was_swept) << stderr_text();
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "relay" / "7.bin"));
    EXPECT_TRUE(std::filesystem::exists(data_dir() / "relay" / "8.bin"));
    auto store = store_with(key);
    // Both lists come back in one string. An old row that survived would add "old" to its list,
    // and an emptied table would make the whole concatenation NULL.
    auto left = store->run_blocking([](infra::sql::Connection& connection) {
        return connection.query_one(
            "SELECT (SELECT group_concat(report_id) FROM relay_envelopes) || ' ' || "
            "(SELECT group_concat(take_id) FROM relay_audio)",
            {}, [](infra::sql::Row& row) { return row.text(0); });
    });
    ASSERT_TRUE(left && *left);
    EXPECT_EQ(**left, "young young");
}

}  // namespace
}  // namespace velmarin::e2e

namespace velmarin::e2e {
namespace {

struct Run {
    // Empty when the process could not be started, was killed at the deadline or was ended by a
    // signal, so it never compares equal to an expected exit code.
    std::optional<int> status;
    std::string output;  // standard output and standard error together
};

// A practice server on `data_dir` run as the unprivileged user 65534, for whom permissions hold;
// killed should it still run after a minute.
Run run_as_nobody(const std::filesystem::path& data_dir, const std::string& key,
                  const std::vector<std::string>& extra = {}) {
    const TempDir scratch;
    const auto output = scratch.path() / "output.txt";
    // setpriv replaces itself with the server, so the pid spawned below is the server's own.
    // Clearing the supplementary groups matters because the caller's groups could otherwise still
    // grant access.
    std::vector<std::string> argv{"/usr/bin/setpriv",
                                  "--reuid=65534",
                                  "--regid=65534",
                                  "--clear-groups",
                                  ServerProcess::executable().string(),
                                  "--data-dir",
                                  data_dir.string(),
                                  "--insecure-no-tls",
                                  "--admin",
                                  "",
                                  "--bind",
                                  "127.0.0.1:0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<std::string> env{"NO_COLOR=1", "VELMARIN_DB_KEY=" + key,
                                 "VELMARIN_TEST_INSTALLERS_BASE=http://127.0.0.1:9/clients",
                                 "VELMARIN_TEST_UPDATE_CHECK_DELAY_S=31536000"};
    // Inherited VELMARIN_ and NO_COLOR entries are skipped so that the values set above are not
    // duplicated or contradicted; a VELMARIN_DB_KEY in the caller's environment, for one, is
    // dropped.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (!entry.starts_with("VELMARIN_") && !entry.starts_with("NO_COLOR=")) {
            env.push_back(entry);
        }
    }
    // These pointers lead into the strings of argv and env, so neither vector may change from here
    // until the spawn. Each array ends with a null pointer, as posix_spawn requires.
    std::vector<char*> args;
    for (auto& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Actions run in the order they are added, so standard output must be opened before it is
    // duplicated onto standard error. The file is opened before setpriv changes the user, which is
    // why mode 0600 does not shut the server out.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    // The return value is the error number itself. posix_spawn does no PATH search, so args[0]
    // must be a full path.
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Run run;
    if (spawned != 0) {
        run.output = "setpriv could not be started";
        return run;
    }
    int raw = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    pid_t ended = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs and its pid once it has ended. The
    // steady clock keeps the limit unaffected by changes to the system time.
    while ((ended = ::waitpid(pid, &raw, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    // Still 0 means the minute ran out: the child is killed and then reaped so that no zombie
    // remains, and status stays empty.
    if (ended == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &raw, 0);
    } else if (WIFEXITED(raw)) {
        run.status = WEXITSTATUS(raw);
    }
    run.output = read_file(output);
    return run;
}

// Two practice servers on one directory would serve one database to two sets of workstations
// that cannot reach each other.
TEST_F(Practice, ASecondServerOnTheSameDataDirectoryEndsAndTheFirstKeepsServing) {
    ASSERT_TRUE(start()) << stderr_text();
    // Saved now because a later start() overwrites port_.
    const int first_port = port_;
    const pid_t first_pid = server_->pid();

    // Held in a local of its own, since emplacing it into server_ would destroy the first server.
    ServerProcess second({"--data-dir", data_dir().string(), "--insecure-no-tls", "--admin", "",
                          "--bind", "127.0.0.1:0"},
                         {{"NO_COLOR", "1"}}, dir_.path() / "second.txt");
    EXPECT_EQ(second.wait_exit(60s), 1);
    EXPECT_EQ(second.read_rest(1s), "") << "no readiness line";
    EXPECT_THAT(read_file(dir_.path() / "second.txt"),
                HasSubstr("Error: the data directory " + data_dir().string() +
                          " is in use by another velmarin-server (pid " +
                          std::to_string(first_pid) + ")\n"));
    EXPECT_TRUE(serving(first_port));

    // A sidecar takes no lock: a workstation may start a new one while the old one drains.
    ServerProcess sidecar(
        {"--sidecar", "--data-dir", data_dir().string(), "--bind", "127.0.0.1:0", "--admin", ""},
        {{"NO_COLOR", "1"}, {"VELMARIN_SIDECAR_TOKEN", "t"}}, dir_.path() / "sidecar.txt");
    const auto line = sidecar.read_line(60s);
    EXPECT_TRUE(line && parse_readiness(*line)) << read_file(dir_.path() / "sidecar.txt");
    sidecar.signal(SIGTERM);
    EXPECT_EQ(sidecar.wait_exit(30s), 0);
    EXPECT_TRUE(serving(first_port));

    // The kernel lets go of the lock however the holder ends.
    server_->signal(SIGKILL);
    // The lock is free only once the holder has ended. The status is not checked, because a killed
    // process has no normal exit code.
    server_->wait_exit(30s);
    server_.reset();
    // A fresh start on the same directory proves that the lock went with its holder.
    ASSERT_TRUE(start()) << stderr_text();
    EXPECT_TRUE(serving(port_));
    stop();
}

// Start-up errors that would reach the console as bare system texts name the file and what was
// done with it. Run as an unprivileged user, for whom permissions hold.
TEST_F(Practice, StartUpErrorsAboutAFileNameTheFileAndTheOperation) {
    // Only root may change owners and switch to another user here, and root itself would pass the
    // permission checks these cases depend on.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the server as another, unprivileged user";
    }
    constexpr uid_t kNobody = 65534;
    const std::string key(64, 'a');
    const auto root = dir_.path();
    // User 65534 must be able to pass through the scratch directory to reach the data directories
    // below it.
    std::filesystem::permissions(root, std::filesystem::perms(0755));
    // A data directory the user may write in, holding a database only root may write.
    auto read_only_database = [&](const std::string& name) {
        const auto dir = root / name;
        {
            auto store = infra::open_store(dir, key);
            EXPECT_TRUE(store);
        }
        std::filesystem::permissions(dir, std::filesystem::perms(0755));
        // Only the directory changes hands. server.db stays root's with mode 0644, so the server
        // can create files beside it and read it, but every write to it is refused.
        EXPECT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
        std::filesystem::permissions(dir / "server.db", std::filesystem::perms(0644));
        return dir;
    };
    struct Case {
        const char* name;
        // Called inside the loop, so each directory is set up just before its own run and a failed
        // check in it carries the case's name.
        std::function<std::filesystem::path()> arrange;  // gives the data directory
        std::vector<std::string> extra;                  // further arguments
        std::string context;
        std::string cause;
    };
    const Case cases[] = {
        {.name = "the data directory is a file",
         .arrange =
             [&] {
                 std::ofstream(root / "file") << "not a directory";
                 return root / "file";
             },
         .context = "create the data directory " + (root / "file").string(),
         .cause = "Not a directory"},
        {.name = "the data directory cannot be made",
         .arrange =
             [&] {
                 // Root owns this directory, so the server, running as another user, cannot create
                 // "data" in it.
                 std::filesystem::create_directories(root / "closed");
                 return root / "closed" / "data";
             },
         .context = "create the data directory " + (root / "closed" / "data").string(),
         .cause = "Permission denied"},
        {.name = "the data directory is not writable",
         .arrange =
             [&] {
                 // The directory already exists, so creating it is no obstacle; the first thing to
                 // fail is the lock file inside it.
                 std::filesystem::create_directories(root / "readable");
                 return root / "readable";
             },
         .context = "open " + (root / "readable" / "server.lock").string(),
         .cause = "Permission denied"},
        {.name = "the database is read-only",
         .arrange = [&] { return read_only_database("read-only"); },
         .context =
             "load the deployment identity from " + (root / "read-only" / "server.db").string(),
         .cause = "attempt to write a readonly database"},
        {.name = "a listing of the deployment from a read-only database",
         .arrange = [&] { return read_only_database("read-only-listing"); },
         .extra = {"--show-deployment"},
         .context = "load the deployment identity from " +
                    (root / "read-only-listing" / "server.db").string(),
         .cause = "attempt to write a readonly database"},
        {.name = "a file where the relay's directory goes",
         .arrange =
             [&] {
                 const auto dir = root / "relay-file";
                 std::filesystem::create_directories(dir);
                 // Owning the directory gets the server past the lock and the database, so that
                 // the file named "relay" is what stops it.
                 EXPECT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
                 std::ofstream(dir / "relay") << "not a directory";
                 return dir;
             },
         .context = "create the directory " + (root / "relay-file" / "relay").string(),
         .cause = "Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto data = c.arrange();
        const auto run = run_as_nobody(data, key, c.extra);
        EXPECT_EQ(run.status, 1) << run.output;
        // The whole shape is checked: the operation and path first, then a blank line and the
        // system's own text indented under "Caused by:".
        EXPECT_THAT(run.output,
                    HasSubstr("Error: " + c.context + "\n\nCaused by:\n    " + c.cause + "\n"));
    }
}

}  // namespace
}  // namespace velmarin::e2e
