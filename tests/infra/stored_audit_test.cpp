/*
 * Runs the audit log against a store opened in a scratch directory, writing events through
 * record() and checking them through recent(), prune() or plain SQL. The fixture's audit object
 * shares its store and fake clock with the tests, so moving the clock sets the time that later
 * records carry. States and failures that the tests do not produce through record(), such as a
 * negative time or a refused insert, are set up with SQL statements on the same store.
 */
#include "infra/store/audit.hpp"

#include <gtest/gtest.h>

#include "infra/store/store.hpp"
#include "tests/app/fakes/clock_fake.hpp"
#include "tests/app/fakes/log_sink_fake.hpp"
#include "tests/infra/store_support.hpp"

namespace velmarin::infra {
namespace {

using namespace std::chrono_literals;
using app::AuditEvent;
using app::testing::FakeClock;
using app::testing::FakeLogSink;
using domain::DeviceId;

// Mirrors the table's columns, with the time still a plain integer. The defaulted equality lets a
// whole vector of rows be compared in one expectation.
struct Row {
    std::int64_t id;
    std::int64_t at;
    std::string event;
    std::optional<std::string> device_id;
    std::string detail;
    friend bool operator==(const Row&, const Row&) = default;
};

class StoredAuditTest : public testing::ScratchDir {
  protected:
    void SetUp() override {
        ScratchDir::SetUp();
        store_ = open();
        ASSERT_TRUE(store_);
        clock_ = std::make_shared<FakeClock>();
        audit_ = std::make_shared<StoredAudit>(store_, clock_);
    }
    // A failed read is reported here and then returned as an empty vector, so a test that expects
    // no rows still fails.
    std::vector<Row> rows() {
        auto all = store_->run_blocking([](sql::Connection& connection) {
            return connection.query_all(
                "SELECT id, at, event, device_id, detail FROM audit ORDER BY id", {},
                [](sql::Row& row) {
                    return Row{.id = row.integer(0),
                               .at = row.integer(1),
                               .event = row.text(2),
                               .device_id = row.optional_text(3),
                               .detail = row.text(4)};
                });
        });
        EXPECT_TRUE(all);
        return all ? *all : std::vector<Row>{};
    }
    void exec(const std::string& statement) {
        ASSERT_TRUE(store_->run_blocking(
            [&](sql::Connection& connection) { return connection.execute(statement); }));
    }
    // Rows 1..count, the n-th written at `first_at` + n seconds.
    void fill(int count, std::int64_t first_at) {
        // Without this return a count of 0 would still insert one row, because the recursive query
        // starts from SELECT 1 before it tests the limit.
        if (count == 0) {
            return;
        }
        exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
             std::to_string(count) + ") INSERT INTO audit (at, event) SELECT " +
             std::to_string(first_at) + " + i, 'revoked' FROM n");
    }
    std::int64_t now_seconds() const {
        return std::chrono::floor<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
    }
    std::shared_ptr<Store> store_;
    std::shared_ptr<FakeClock> clock_;
    std::shared_ptr<StoredAudit> audit_;
};

TEST_F(StoredAuditTest, EachEventBecomesItsRowStampedWithTheWallClock) {
    clock_->advance(1500ms);
    audit_->record(AuditEvent{.event = "enrolled", .device = DeviceId("d-1"), .detail = "hw-1"});
    audit_->record(AuditEvent{.event = "enrolment-refused",
                              .device = std::nullopt,
                              .detail = "this workstation has been revoked (hwid hw-2)"});
    audit_->record(AuditEvent{.event = "revoked", .device = DeviceId("d-1"), .detail = ""});
    // Taken after the three records, so the comparison relies on the fake clock standing still
    // since the first one.
    const std::int64_t at = now_seconds();
    EXPECT_EQ(rows(),
              (std::vector<Row>{
                  {.id = 1, .at = at, .event = "enrolled", .device_id = "d-1", .detail = "hw-1"},
                  {.id = 2,
                   .at = at,
                   .event = "enrolment-refused",
                   .device_id = std::nullopt,
                   .detail = "this workstation has been revoked (hwid hw-2)"},
                  {.id = 3, .at = at, .event = "revoked", .device_id = "d-1", .detail = ""},
              }));
}

TEST_F(StoredAuditTest, AWriteTheDatabaseRefusesIsLoggedOnceAndTheCallerGoesOn) {
    // The trigger makes SQLite abort the insert, and its text has to reach the error field of the
    // log entry below.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON audit BEGIN SELECT RAISE(ABORT, 'no room'); END");
    auto sink = FakeLogSink::install();
    audit_->record(AuditEvent{.event = "revoked", .device = DeviceId("d-1"), .detail = ""});
    // Uninstalling before the assertions means that a fatal one cannot leave the sink in place for
    // later tests.
    FakeLogSink::uninstall();
    auto logged = sink->with_message("an audit record could not be written");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, domain::log::Level::Error);
    EXPECT_EQ(logged[0].target, "velmarin_infra::store::audit");
    EXPECT_EQ(logged[0].field("event"), "revoked");
    EXPECT_EQ(logged[0].field("error"), "no room");
    EXPECT_TRUE(rows().empty());
}

TEST_F(StoredAuditTest, RecentIsTheWritingOrderNewestFirstWhateverTheTimes) {
    for (int i = 0; i < 10; ++i) {
        // Time runs backwards: i = 0 is written at 1000 and i = 9 at 991. The row with the highest
        // id thus has the earliest time, and a sort by time would put d-0 first instead of d-9.
        clock_->set(std::chrono::system_clock::time_point(std::chrono::seconds(1000 - i)));
        audit_->record(AuditEvent{
            .event = "revoked", .device = DeviceId("d-" + std::to_string(i)), .detail = ""});
    }
    auto recent = audit_->recent(50);
    ASSERT_TRUE(recent);
    ASSERT_EQ(recent->size(), 10u);
    EXPECT_EQ(recent->front().device, DeviceId("d-9"));
    EXPECT_EQ(recent->front().id, 10);
    EXPECT_EQ(recent->front().at, std::chrono::sys_seconds(991s));
    EXPECT_EQ(recent->back().device, DeviceId("d-0"));
    EXPECT_EQ(audit_->recent(3)->size(), 3u);
    EXPECT_TRUE(audit_->recent(0)->empty());

    exec("UPDATE audit SET at = -4 WHERE id = 10");
    EXPECT_EQ(audit_->recent(1)->front().at, std::chrono::sys_seconds(0s));
    // SQLite accepts text in this column, and one unreadable time fails the whole call instead of
    // dropping that row.
    exec("UPDATE audit SET at = 'soon' WHERE id = 5");
    EXPECT_FALSE(audit_->recent(50));
}

TEST_F(StoredAuditTest, PruneKeepsTheYoungAndTheNewestAndNeverReusesIds) {
    const auto cutoff = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
    struct Case {
        const char* what;
        int rows;
        std::int64_t first_at;  // row n is at first_at + n
        std::uint32_t keep;
        std::uint64_t removed;
        std::int64_t first_kept_id;
    };
    // Rows go for two separate reasons: a time before the cutoff, or a place outside the newest
    // `keep` rows. In the first case all ten times, 2001 to 2010, are past the cutoff of 1000, yet
    // ids 1 to 7 go. A keep of 0 sets no limit on the count: times run from 995 to 1004, ids 1 to
    // 5 go as too old, and id 6, at exactly 1000, stays.
    const Case cases[] = {
        {.what = "keep 3 of 10",
         .rows = 10,
         .first_at = 2000,
         .keep = 3,
         .removed = 7,
         .first_kept_id = 8},
        {.what = "keep 0: only the old go",
         .rows = 10,
         .first_at = 994,
         .keep = 0,
         .removed = 5,
         .first_kept_id = 6},
        {.what = "a row at the cutoff stays",
         .rows = 3,
         .first_at = 998,
         .keep = 100,
         .removed = 1,
         .first_kept_id = 2},
        {.what = "an empty table",
         .rows = 0,
         .first_at = 0,
         .keep = 5,
         .removed = 0,
         .first_kept_id = 0},
    };
    for (const auto& c : cases) {
        exec("DELETE FROM audit");
        // Restarts the ids at 1, which first_kept_id depends on; deleting the rows alone would let
        // the numbering run on from the previous case.
        exec("DELETE FROM sqlite_sequence");
        fill(c.rows, c.first_at);
        EXPECT_EQ(audit_->prune(cutoff, c.keep), c.removed) << c.what;
        const auto left = rows();
        EXPECT_EQ(left.size(), static_cast<std::size_t>(c.rows) - c.removed) << c.what;
        if (!left.empty()) {
            EXPECT_EQ(left.front().id, c.first_kept_id) << c.what;
        }
    }

    // The last case left both the table and the sequence empty, so these rows get ids 1 to 3.
    fill(3, 2000);
    exec("DELETE FROM audit WHERE id = 3");
    audit_->record(AuditEvent{.event = "revoked", .device = DeviceId("d"), .detail = ""});
    EXPECT_EQ(rows().back().id, 4) << "after 1..3, the deleted 3 is not reused";
}

}  // namespace
}  // namespace velmarin::infra
