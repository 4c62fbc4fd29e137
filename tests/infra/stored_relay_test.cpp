/*
 * Exercises StoredRelay against a SQLite database and a fake clock: pairings, queued envelopes,
 * held takes, and the sums the room checks read. The fixture opens the store and enters its
 * devices first, because foreign keys refuse rows that name unknown ones. Tests then act through
 * small helpers or plain SQL and read the result back through the relay. The sums are compared
 * three ways: as the tables keep them, as a fresh grouping of the rows gives them, and as the
 * relay answers them. Ids returned by one call feed later ones, as page cursors or as the rows to
 * drop.
 */
#include "infra/store/relay.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <future>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "infra/store/store.hpp"
#include "tests/app/fakes/clock_fake.hpp"
#include "tests/infra/store_support.hpp"

namespace velmarin::infra {
namespace {

using namespace std::chrono_literals;
using app::TakeKey;
using app::testing::FakeClock;
using domain::DeviceId;

// The ids sort a, b, c, the order in which a pair is stored, and all have the same length, so
// sorting whole text lines that begin with them gives the same order as sorting by id.
const DeviceId kA("a-device");
const DeviceId kB("b-device");
const DeviceId kC("c-device");

std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

TakeKey take(std::string id) {
    return TakeKey{.report_id = "report-1", .take_id = std::move(id), .digest = "digest"};
}

// What an envelope queued by `queue` keeps besides its sealed bytes: its report id "report-1",
// its kind "handoff" and its row.
const std::uint64_t kFields = app::envelope_cost(8, 7, 0);

// Takes only the first column of each row, as text, so a query has to join everything it wants
// compared into one string.
std::vector<std::string> lines(Store& store, const std::string& query) {
    auto rows = store.run_blocking([&](sql::Connection& connection) {
        return connection.query_all(query, {}, [](sql::Row& row) { return row.text(0); });
    });
    // A failed query is reported here and answered with a single "<failed>" line, so that it
    // cannot pass for an empty table.
    EXPECT_TRUE(rows) << query;
    return rows.value_or(std::vector<std::string>{"<failed>"});
}

// What the room checks are answered from, against a grouping of the rows that counts each row as
// the bounds do (app::envelope_cost, app::take_keys_cost with the audio): each line one pair or
// sender, its rows and its bytes.
struct Sums {
    std::vector<std::string> queued;
    std::vector<std::string> held;

    friend bool operator==(const Sums&, const Sums&) = default;
    // The test library prints values through this operator, so a mismatch shows lines such as
    // "queued: [a-device b-device 2 150]" that can be compared by eye.
    friend std::ostream& operator<<(std::ostream& out, const Sums& sums) {
        out << "queued:";
        for (const auto& line : sums.queued) {
            out << " [" << line << "]";
        }
        out << " held:";
        for (const auto& line : sums.held) {
            out << " [" << line << "]";
        }
        return out;
    }
};

// Reads the sum tables with SQL of its own instead of asking the relay. The order by sender and
// recipient matches that of `grouped_rows`, so the two results can be compared element by element.
Sums kept_sums(Store& store) {
    return Sums{
        .queued = lines(store,
                        "SELECT from_id || ' ' || to_id || ' ' || envelopes || ' ' || bytes FROM "
                        "relay_queued_sums ORDER BY from_id, to_id"),
        .held = lines(store,
                      "SELECT from_id || ' ' || takes || ' ' || bytes FROM relay_held_sums ORDER "
                      "BY from_id"),
    };
}

// Weighs the rows afresh. The casts to BLOB make length count bytes: a kind of "é" weighs 2, not
// 1, and sealed data stored as text is weighed too. MAX(bytes, 0) lets a negative audio length
// weigh nothing instead of lowering its sender's sum. An envelope with 100 sealed bytes, report id
// "report-1" and kind "handoff" weighs 100 + 7 + copies * 8 + row.
Sums grouped_rows(Store& store) {
    const auto copies = std::to_string(app::kIndexedKeyCopies);
    const auto row = std::to_string(app::kRelayRowBytes);
    return Sums{
        .queued = lines(store,
                        "SELECT from_id || ' ' || to_id || ' ' || count(*) || ' ' || "
                        "SUM(length(CAST(sealed AS BLOB)) + length(CAST(kind AS BLOB)) + " +
                            copies + " * length(CAST(report_id AS BLOB)) + " + row +
                            ") FROM relay_envelopes GROUP BY from_id, to_id ORDER BY "
                            "from_id, to_id"),
        .held = lines(store, "SELECT from_id || ' ' || count(*) || ' ' || SUM(MAX(bytes, 0) + " +
                                 copies +
                                 " * (length(CAST(report_id AS BLOB)) + length(CAST(take_id AS "
                                 "BLOB)) + length(CAST(digest AS BLOB))) + " +
                                 row + ") FROM relay_audio GROUP BY from_id ORDER BY from_id"),
    };
}

// What the store's room checks answer, in the lines of Sums without the rows' count.
Sums answered(StoredRelay& relay) {
    // The helper returns a value, so it cannot use the ASSERT macros. An error is recorded by
    // EXPECT_TRUE and then treated as an empty list.
    Sums sums;
    auto queued = relay.queued_by_sender();
    EXPECT_TRUE(queued);
    for (const auto& holding : queued.value_or(std::vector<app::QueuedHolding>{})) {
        sums.queued.push_back(holding.from.text() + " " + holding.to.text() + " " +
                              std::to_string(holding.bytes));
    }
    auto held = relay.held_by_sender();
    EXPECT_TRUE(held);
    for (const auto& holding : held.value_or(std::vector<app::SenderHolding>{})) {
        sums.held.push_back(holding.sender.text() + " " + std::to_string(holding.bytes));
    }
    // The relay's answers are not relied on to come in any order. Sorting puts them in the order
    // of the SQL lines; as each pair or sender has one line, the bytes at its end do not decide
    // the order.
    std::ranges::sort(sums.queued);
    std::ranges::sort(sums.held);
    return sums;
}

// The lines of `sums` without the rows' count, as `answered` gives them.
Sums without_counts(Sums sums) {
    for (auto* of : {&sums.queued, &sums.held}) {
        for (auto& line : *of) {
            // Works from the end of the line, so it serves both kinds: "a-device b-device 2 150"
            // becomes "a-device b-device 150", and "a-device 2 150" becomes "a-device 150". The
            // space before the count goes with it, and the one before the bytes stays.
            const auto bytes = line.rfind(' ');
            const auto count = line.rfind(' ', bytes - 1);
            line.erase(count, bytes - count);
        }
    }
    return sums;
}

// Gives each test a fresh store, a clock that moves only when the test moves it, and a relay over
// both. The helpers record a failure and return a plain value, so most tests can use them inside
// expressions.
class StoredRelayTest : public testing::ScratchDir {
  protected:
    void SetUp() override {
        ScratchDir::SetUp();
        store_ = open();
        ASSERT_TRUE(store_);
        clock_ = std::make_shared<FakeClock>();
        relay_ = std::make_shared<StoredRelay>(store_, clock_);
        // The relay's tables refer to devices by foreign key, so a row for a pair, an envelope or
        // a take can be written only once both of its devices are entered here.
        for (const auto& id : {kA, kB, kC}) {
            exec(
                "INSERT INTO devices (id, hwid, name, user_hint, status, secret_hash, "
                "enrolled_at) VALUES ('" +
                domain::show_id(id) + "', 'hw-" + domain::show_id(id) +
                "', 'n', 'u', 'active', "
                "'x', 0)");
        }
    }
    // The statement goes in as it stands, so text values need their own SQL quotes. A failed
    // ASSERT ends only this helper; the test that called it is marked as failed but carries on.
    void exec(const std::string& statement) {
        ASSERT_TRUE(store_->run_blocking(
            [&](sql::Connection& connection) { return connection.execute(statement); }));
    }
    // Answers -1 when the query fails, a number no real count can equal, so a comparison with an
    // expected count fails as well.
    std::int64_t count(const std::string& table) {
        auto n = store_->run_blocking([&](sql::Connection& connection) {
            return connection.query_one("SELECT count(*) FROM " + table, {},
                                        [](sql::Row& row) { return row.integer(0); });
        });
        return n && *n ? **n : -1;
    }
    // Returns true only if a new row was kept; false means the envelope was already there or, with
    // a failure recorded, that the call went wrong. Report id and kind are fixed, so two calls
    // collide when recipient and number are equal, whoever the sender is. The two devices need not
    // be paired.
    bool queue(const DeviceId& from, const DeviceId& to, std::uint32_t number,
               std::string_view sealed = "sealed") {
        auto queued =
            relay_->queue_envelope(from, to, "report-1", number, "handoff", bytes(sealed));
        EXPECT_TRUE(queued);
        return queued && *queued;
    }
    // A placement that only notes what it was asked to do.
    app::TakePlacement noting() {
        return app::TakePlacement{
            .place = [this](std::int64_t id) -> std::expected<void, domain::StoreError> {
                // Placing succeeds at once and writes no file, so the tests follow rows only. The
                // ids gather in call order, which shows whether a file was asked for and under
                // which name.
                placed_.push_back(id);
                return {};
            },
            .withdraw = [this](std::int64_t id) { withdrawn_.push_back(id); },
        };
    }
    // Holds a take that the test expects to be accepted and returns its row id. A refusal or an
    // error is recorded as a failure and gives -1, so this helper does not suit tests in which the
    // relay should say no; those call `hold_audio` themselves.
    std::int64_t hold(const DeviceId& from, const DeviceId& to, const TakeKey& key,
                      std::uint64_t size) {
        auto held = relay_->hold_audio(from, to, key, size, noting());
        EXPECT_TRUE(held && *held);
        return held && *held ? (*held)->id : -1;
    }
    // The pages `step` read from the disk, on the writing connection and the reader together.
    int pages_read(const std::function<void()>& step) {
        // Adds up the cache misses of both connections, since a read may be served by either. With
        // `reset` set, the counters are also put back to zero, so the call before `step` clears
        // what earlier work left and the call after it sees only the step's own misses.
        const auto misses = [&](bool reset) {
            int all = 0;
            const auto of = [&](sql::Connection& connection) {
                int now = 0;
                int most = 0;
                sqlite3_db_status(connection.handle(), SQLITE_DBSTATUS_CACHE_MISS, &now, &most,
                                  reset ? 1 : 0);
                all += now;
                return std::expected<void, domain::StoreError>{};
            };
            EXPECT_TRUE(store_->run_blocking(of));
            EXPECT_TRUE(store_->run_reading(of));
            return all;
        };
        misses(true);
        step();
        return misses(false);
    }
    // The ids passed to the callbacks made by `noting`, in call order. A test that passes its own
    // callbacks fills these only where it does so itself.
    std::vector<std::int64_t> placed_;
    std::vector<std::int64_t> withdrawn_;
    std::shared_ptr<Store> store_;
    std::shared_ptr<FakeClock> clock_;
    std::shared_ptr<StoredRelay> relay_;
};

TEST_F(StoredRelayTest, EitherOrderOfTwoIdsIsOnePairStoredLowerFirst) {
    ASSERT_TRUE(relay_->pair(kB, kA));
    // Time moves between the two pairings so that the check on `paired_at` can tell them apart:
    // the one row ends up with the time of the later call, in whole seconds.
    clock_->advance(10s);
    ASSERT_TRUE(relay_->pair(kA, kB));
    auto pairs = relay_->pairs();
    ASSERT_TRUE(pairs);
    ASSERT_EQ(pairs->size(), 1u);
    EXPECT_EQ(pairs->front().pair, (domain::DevicePair{.first = kA, .second = kB}));
    EXPECT_EQ(pairs->front().paired_at, std::chrono::floor<std::chrono::seconds>(clock_->now()));
    EXPECT_EQ(relay_->are_paired(kB, kA), true);
    EXPECT_EQ(relay_->are_paired(kA, kC), false);
}

TEST_F(StoredRelayTest, PartnersAreFoundFromEitherColumn) {
    ASSERT_TRUE(relay_->pair(kA, kB));
    ASSERT_TRUE(relay_->pair(kC, kB));
    auto partners = relay_->partners(kB);
    ASSERT_TRUE(partners);
    // The order of partners is not part of what is promised here, so the list is sorted before it
    // is compared.
    std::ranges::sort(*partners);
    EXPECT_EQ(*partners, (std::vector<DeviceId>{kA, kC}));
    EXPECT_EQ(relay_->partners(kA), (std::vector<DeviceId>{kB}));
    // The ids are given in the opposite order to the pairing above, as unpairing has to find the
    // stored row from either order.
    ASSERT_TRUE(relay_->unpair(kB, kC));
    EXPECT_EQ(relay_->partners(kC), std::vector<DeviceId>{});
}

TEST_F(StoredRelayTest, AnEnvelopeIsQueuedOnceAndTheQueueIsInWritingOrder) {
    const auto first_time = std::chrono::floor<std::chrono::seconds>(clock_->now());
    EXPECT_TRUE(queue(kA, kB, 7, "first"));
    clock_->advance(5s);
    // Recipient, report id and number match the first envelope, so this one is turned down
    // although its sender differs. The checks below show that the first row keeps its bytes, its
    // sender and its time.
    EXPECT_FALSE(queue(kC, kB, 7, "second"));
    clock_->set(clock_->now() - 1h);  // an earlier time does not reorder the queue
    EXPECT_TRUE(queue(kA, kB, 8, "third"));
    // The same number for another recipient is no duplicate, and it does not appear in the queue
    // read below.
    EXPECT_TRUE(queue(kA, kC, 7, "for another"));

    auto queued = relay_->queued_for(kB);
    ASSERT_TRUE(queued);
    ASSERT_EQ(queued->size(), 2u);
    EXPECT_EQ((*queued)[0].sealed, bytes("first"));
    EXPECT_EQ((*queued)[0].from, kA);
    EXPECT_EQ((*queued)[0].queued_at, first_time);
    EXPECT_EQ((*queued)[0].handoff_number, 7u);
    EXPECT_EQ((*queued)[0].kind, "handoff");
    EXPECT_EQ((*queued)[1].sealed, bytes("third"));
    EXPECT_LT((*queued)[0].id, (*queued)[1].id);

    // Dropping is repeated on purpose: a caller that hands over an envelope twice gets success
    // both times, and the rest of the queue stays.
    ASSERT_TRUE(relay_->drop_envelope((*queued)[0].id));
    ASSERT_TRUE(relay_->drop_envelope((*queued)[0].id)) << "already gone is no error";
    EXPECT_EQ(relay_->queued_for(kB)->size(), 1u);
    EXPECT_TRUE(relay_->queued_for(kA)->empty());
}

TEST_F(StoredRelayTest, AQueueReadInPagesGivesEveryEnvelopeOnceInOrder) {
    // Lengths that make pages end on the count, on the bytes, and one envelope larger than a
    // page's bytes that comes alone; another recipient's envelopes in between.
    const std::vector<std::size_t> lengths{10, 10, 10, 10, 35, 10, 10, 1000, 5, 5, 5, 30, 30, 1};
    // The senders share one recipient and one report id, so kC's numbers start at 100 to keep them
    // from being taken as duplicates of kA's. The envelopes for kA put gaps between the ids of
    // kB's rows, which a cursor has to step over.
    for (std::uint32_t number = 0; number < lengths.size(); ++number) {
        ASSERT_TRUE(queue(kA, kB, number, std::string(lengths[number], 'b')));
        ASSERT_TRUE(queue(kC, kA, number, "for another"));
        if (number % 3 == 0) {
            ASSERT_TRUE(queue(kC, kB, 100 + number, std::string(20, 'c')));
        }
    }
    auto whole = relay_->queued_for(kB);
    ASSERT_TRUE(whole);

    // Three envelopes' fields and 40 sealed bytes.
    const app::EnvelopePage kPage{.envelopes = 3, .bytes = 40 + 3 * kFields};
    // The first three envelopes for kB have 10, 20 and 10 sealed bytes, together 40, so they meet
    // both limits of a page exactly. A limit that was off by one on the bytes would break them up.
    std::vector<app::QueuedEnvelope> paged;
    std::int64_t after = 0;
    // Bounds the walk so that a cursor that does not advance fails the test instead of hanging it.
    // Even with one envelope on each page there are as many pages as envelopes and then an empty
    // one, which is the number of rounds allowed.
    for (int pages = 0; pages <= static_cast<int>(whole->size()); ++pages) {
        auto page = relay_->queued_page(kB, after, kPage);
        ASSERT_TRUE(page);
        if (page->empty()) {
            break;
        }
        std::uint64_t page_bytes = 0;
        for (const auto& envelope : *page) {
            page_bytes += app::envelope_cost(envelope.report_id.size(), envelope.kind.size(),
                                             envelope.sealed.size());
        }
        EXPECT_LE(page->size(), kPage.envelopes);
        // An envelope larger than the page's bytes may exceed the limit only when it is alone. If
        // it were left out, the reader would get an empty page, take that for the end and miss all
        // that follows.
        EXPECT_TRUE(page_bytes <= kPage.bytes || page->size() == 1) << page_bytes;
        // The last id of a page is the cursor for the next, which starts after it. This works
        // because ids grow in the order of queuing.
        after = page->back().id;
        paged.insert(paged.end(), page->begin(), page->end());
    }
    EXPECT_EQ(paged, *whole);
    EXPECT_TRUE(relay_->queued_page(kB, after, kPage)->empty());
    EXPECT_TRUE(relay_->queued_page(kC, 0, kPage)->empty());
}

TEST_F(StoredRelayTest, APageIsReadWhileTheDatabaseIsHeldAndSeesWhatWasDropped) {
    ASSERT_TRUE(store_->has_reader());
    ASSERT_TRUE(queue(kA, kB, 1, std::string(64 * 1024, 'x')));
    ASSERT_TRUE(queue(kA, kB, 2, "second"));
    constexpr app::EnvelopePage kPage{.envelopes = 8, .bytes = 1 << 20};
    auto first = relay_->queued_page(kB, 0, kPage);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 2u);
    // The drop is committed on the writing connection and the page below is read on the other one,
    // so this also shows that the reader sees the latest commit and not the state of its first
    // read.
    ASSERT_TRUE(relay_->drop_envelope(first->front().id));

    // A sign-in's step holds the database; the page's read does not wait for it.
    auto read = testing::read_while_database_held(
        *store_, [&] { return relay_->queued_page(kB, 0, kPage); });
    ASSERT_TRUE(read) << "the page waited for the database";
    auto& page = *read;
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 1u);
    EXPECT_EQ(page->front().sealed, bytes("second"));
}

TEST_F(StoredRelayTest, WhatEachSenderQueuedForEachRecipientIsSummed) {
    ASSERT_TRUE(queue(kA, kB, 1, std::string(100, 'x')));
    ASSERT_TRUE(queue(kA, kB, 2, std::string(50, 'x')));
    ASSERT_TRUE(queue(kA, kC, 1, std::string(7, 'x')));
    ASSERT_TRUE(queue(kC, kB, 3, std::string(20, 'x')));
    auto held = relay_->queued_by_sender();
    ASSERT_TRUE(held);
    // Each pair of sender and recipient appears once in the answer, so sorting by both ids gives
    // one fixed order to compare with.
    std::ranges::sort(*held, {}, [](const app::QueuedHolding& h) {
        return std::pair{h.from.text(), h.to.text()};
    });
    // Sums are kept for each pair and not for each sender: kA has 100 + 50 sealed bytes waiting
    // for kB and 7 for kC, on separate lines, and each envelope adds its own `kFields`.
    EXPECT_EQ(*held, (std::vector<app::QueuedHolding>{
                         {.from = kA, .to = kB, .bytes = 150 + 2 * kFields},
                         {.from = kA, .to = kC, .bytes = 7 + kFields},
                         {.from = kC, .to = kB, .bytes = 20 + kFields},
                     }));
}

TEST_F(StoredRelayTest, WhatIsQueuedIsSummedWithoutReadingTheEnvelopes) {
    // 8 MiB queued: four times the pages the connection keeps in memory.
    constexpr std::uint32_t kEnvelopes = 32;
    constexpr std::size_t kBytes = 256 * 1024;
    for (std::uint32_t number = 0; number < kEnvelopes; ++number) {
        // Even numbers go out from kA and odd ones from kC, so each sender has 16 of the 32
        // envelopes, 4 MiB of sealed bytes.
        ASSERT_TRUE(queue(number % 2 == 0 ? kA : kC, kB, number, std::string(kBytes, 's')));
    }
    std::expected<std::vector<app::QueuedHolding>, domain::StoreError> held;
    // The answer is carried out through `held`, so that the page count covers the query alone and
    // not the checks on its result.
    const auto read = pages_read([&] { held = relay_->queued_by_sender(); });
    ASSERT_TRUE(held);
    std::ranges::sort(*held, {}, [](const app::QueuedHolding& h) { return h.from.text(); });
    EXPECT_EQ(*held, (std::vector<app::QueuedHolding>{
                         {.from = kA, .to = kB, .bytes = kEnvelopes / 2 * (kBytes + kFields)},
                         {.from = kC, .to = kB, .bytes = kEnvelopes / 2 * (kBytes + kFields)},
                     }));
    // The sums alone: fewer pages than one envelope fills (64 of 4 KiB).
    EXPECT_GE(read, 0);
    EXPECT_LT(read, 64) << "pages read to sum what is queued";
}

// The room checks read sums kept with the rows. Whatever adds, changes or removes rows, in the
// relay or by hand, they stay what a grouping of the rows gives; a step that fails leaves both.
TEST_F(StoredRelayTest, TheSumsStayTheRowsGroupedWhateverAddsOrRemovesThem) {
    ASSERT_TRUE(relay_->pair(kA, kB));
    // Shared by several steps, which run in order on one database: `fetched` is the take that a
    // later step drops, and `first_queued` the time from which the sweep's cutoff is reckoned.
    // Moving a step changes what the ones after it find.
    std::int64_t fetched = 0;
    std::chrono::system_clock::time_point first_queued;
    struct Step {
        const char* name;
        std::function<void()> run;
    };
    const Step steps[] = {
        {.name = "envelopes queued",
         .run =
             [&] {
                 first_queued = clock_->now();
                 queue(kA, kB, 1, "x");
                 queue(kA, kB, 2, std::string(5000, 'y'));
                 queue(kC, kB, 3);
                 queue(kB, kA, 1, "");
                 queue(kA, kC, 1);
                 // Empty sealed bytes and a kind of one character but two bytes: a sum that
                 // counted characters would be one byte short of the grouping.
                 ASSERT_TRUE(relay_->queue_envelope(kC, kA, "another report", 2, "é", {}));
             }},
        {.name = "an envelope queued twice is kept once",
         .run = [&] { EXPECT_FALSE(queue(kC, kB, 1, "again")); }},
        {.name = "takes held",
         .run =
             [&] {
                 hold(kA, kB, take("t1"), 100);
                 hold(kA, kC, take("t1"), 0);
                 hold(kC, kA, take("t2"), 7);
                 // Kept aside because "a take dropped" needs the id, and no other step replaces
                 // this take.
                 fetched = hold(kB, kA, take("t3"), 50);
             }},
        {.name = "a take sent again replaces its row",
         .run = [&] { hold(kA, kB, take("t1"), 250); }},
        {.name = "a take another sender left is not replaced",
         .run =
             [&] { EXPECT_EQ(relay_->hold_audio(kC, kB, take("t1"), 9, noting()), std::nullopt); }},
        {.name = "a take whose file cannot be placed changes nothing",
         .run =
             [&] {
                 EXPECT_FALSE(relay_->hold_audio(
                     kA, kB, take("t1"), 900,
                     app::TakePlacement{
                         .place = [](std::int64_t) -> std::expected<void, domain::StoreError> {
                             return std::unexpected(domain::StoreError::unavailable("full"));
                         },
                         .withdraw = [](std::int64_t) {},
                     }));
             }},
        {.name = "an envelope handed over",
         .run =
             [&] {
                 // The front is the oldest envelope for kB, from kA, which has another one waiting
                 // there, so the pair's sum shrinks here without going away.
                 auto queued = relay_->queued_for(kB);
                 ASSERT_TRUE(queued && !queued->empty());
                 ASSERT_TRUE(relay_->drop_envelope(queued->front().id));
             }},
        {.name = "a take dropped", .run = [&] { ASSERT_TRUE(relay_->drop_audio(fetched)); }},
        {.name = "the sweep",
         .run =
             [&] {
                 // Until now the clock has stood still, so all earlier rows carry the time
                 // `first_queued`. The two rows added after the jump are the ones the sweep has to
                 // leave in place.
                 clock_->advance(31 * 24h);
                 queue(kA, kB, 4, "fresh");
                 hold(kC, kA, take("fresh"), 3);
                 EXPECT_GT(relay_->drop_envelopes_older_than(first_queued + 1s).value_or(0), 0u);
                 // One second later than the old rows, because a row queued exactly at the cutoff
                 // is kept; with `first_queued` itself, nothing would be swept.
                 const auto cutoff = first_queued + 1s;
                 auto old = relay_->audio_older_than(cutoff);
                 ASSERT_TRUE(old && !old->empty());
                 for (const auto& held : *old) {
                     EXPECT_EQ(relay_->drop_audio_queued_before(held.id, cutoff), true);
                 }
             }},
        {.name = "more queued and held",
         .run =
             [&] {
                 for (std::uint32_t number = 10; number < 20; ++number) {
                     // Spreads the rows over several pairs: 10, 14 and 16 go from kA to kB, 11,
                     // 13, 17 and 19 from kB to kA, 12 and 18 from kA to kC, and 15 from kB to kC.
                     // The unpair steps below therefore have rows to remove and rows to leave.
                     const auto& from = number % 2 == 0 ? kA : kB;
                     const auto& to = number % 3 == 0 ? kC : (number % 2 == 0 ? kB : kA);
                     queue(from, to, number, std::string(number, 'm'));
                     hold(number % 2 == 0 ? kA : kC, kB, take("m" + std::to_string(number)),
                          number);
                 }
             }},
        {.name = "an unpair that fails leaves every row",
         .run =
             [&] {
                 // The trigger aborts the delete of the pair's row, so the whole unpair has to be
                 // undone, sums included. It must be dropped again, or the next step's unpair
                 // would fail as well.
                 exec(
                     "CREATE TRIGGER keep BEFORE DELETE ON relay_pairs BEGIN SELECT "
                     "RAISE(ABORT, 'kept'); END");
                 EXPECT_FALSE(relay_->unpair(kA, kB));
                 exec("DROP TRIGGER keep");
             }},
        {.name = "an unpair", .run = [&] { ASSERT_TRUE(relay_->unpair(kB, kA)); }},
        {.name = "rows changed by hand",
         .run =
             [&] {
                 // Negative lengths have to weigh nothing in the kept sums too, as they do in the
                 // grouping.
                 exec("UPDATE relay_audio SET bytes = -500 WHERE from_id = 'c-device'");
                 // Changing sender and size at once makes the sums take the old weight from one
                 // pair and add the new weight to another. The unpair has left kA only rows 12 and
                 // 18 for kC; these join row 15 from kB, so the line for kA and kC has to
                 // disappear.
                 exec(
                     "UPDATE relay_envelopes SET sealed = zeroblob(3000), from_id = 'b-device' "
                     "WHERE from_id = 'a-device'");
             }},
        {.name = "a workstation removed",
         .run = [&] { exec("DELETE FROM devices WHERE id = 'c-device'"); }},
        {.name = "queued and held again",
         .run =
             [&] {
                 // Queuing and holding work here although the two were unpaired above: these calls
                 // do not ask for a pairing.
                 queue(kA, kB, 30, "again");
                 queue(kB, kA, 31);
                 hold(kB, kA, take("again"), 40);
             }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // An ASSERT that fails inside a step leaves only that step's function, so the comparisons
        // below still run, and the trace names the step.
        step.run();
        const auto grouped = grouped_rows(*store_);
        // Equality also covers pairs and senders whose last row has gone: the grouping has no line
        // for them, so a sum left standing at zero would show up as a difference.
        EXPECT_EQ(kept_sums(*store_), grouped);
        EXPECT_EQ(answered(*relay_), without_counts(grouped));
    }
    // The last steps left rows for the sums to count.
    EXPECT_FALSE(grouped_rows(*store_).queued.empty());
    EXPECT_FALSE(grouped_rows(*store_).held.empty());
}

// A room check reads the sums on the reader: a commit being synced holds the writing connection,
// and the check does not wait for it.
TEST_F(StoredRelayTest, TheRoomChecksAreAnsweredWhileTheDatabaseIsHeld) {
    ASSERT_TRUE(store_->has_reader());
    queue(kA, kB, 1);
    hold(kA, kB, take("t1"), 10);
    // Only the relay's own answers are read while the database is held. The grouping below uses
    // the writing connection, so it is taken after the hold has ended.
    auto read = testing::read_while_database_held(*store_, [&] { return answered(*relay_); });
    ASSERT_TRUE(read) << "a room check waited for the database";
    EXPECT_EQ(*read, without_counts(grouped_rows(*store_)));
    EXPECT_FALSE(read->queued.empty());
    EXPECT_FALSE(read->held.empty());
}

// Rows queued before report ids had a limit: envelopes of no sealed bytes whose report ids are
// what the sum and the pages weigh. The sum reads none of them, the pages their lengths only, and
// every such row is still read and handed over, a page at a time.
TEST_F(StoredRelayTest, AnEnvelopesFieldsAreCountedWithoutReadingThemAndItStaysDeliverable) {
    constexpr std::uint32_t kEnvelopes = 16;
    constexpr std::size_t kReportId = 256 * 1024;
    for (std::uint32_t number = 0; number < kEnvelopes; ++number) {
        // Report ids and numbers both differ from one envelope to the next, so none is turned down
        // as a duplicate, and the numbers 0 to 15 give the order expected below.
        auto queued = relay_->queue_envelope(
            kA, kB, std::string(kReportId, static_cast<char>('a' + number % 26)), number, "handoff",
            {});
        ASSERT_TRUE(queued && *queued);
    }
    std::expected<std::vector<app::QueuedHolding>, domain::StoreError> held;
    const auto read = pages_read([&] { held = relay_->queued_by_sender(); });
    ASSERT_TRUE(held);
    EXPECT_EQ(*held,
              (std::vector<app::QueuedHolding>{
                  {.from = kA, .to = kB, .bytes = kEnvelopes * app::envelope_cost(kReportId, 7, 0)},
              }));
    EXPECT_GE(read, 0);
    EXPECT_LT(read, 64) << "pages read to sum what is queued: the report ids were read";

    // A page of 1 MiB holds one such envelope: each keeps its report id in its row and its index.
    constexpr app::EnvelopePage kPage{.envelopes = 64, .bytes = 1 << 20};
    std::uint32_t handed = 0;
    std::int64_t after = 0;
    // Ends at the first empty page. An error ends the test through ASSERT_TRUE, and `after` moves
    // on with each page that holds something.
    while (true) {
        auto page = relay_->queued_page(kB, after, kPage);
        ASSERT_TRUE(page);
        if (page->empty()) {
            break;
        }
        EXPECT_EQ(page->size(), 1u);
        for (const auto& envelope : *page) {
            // Comparing with a running number checks order, gaps and repeats in one go; the total
            // is checked after the loop.
            EXPECT_EQ(envelope.handoff_number, handed++);
            EXPECT_EQ(envelope.report_id.size(), kReportId);
        }
        after = page->back().id;
    }
    EXPECT_EQ(handed, kEnvelopes);
}

// What the bounds count of a row covers what the database keeps for it, its indexes and the room
// left in their pages included: for envelopes of no sealed bytes and takes of no audio, whose keys
// are all they keep, with keys as clients make them and at their longest.
TEST_F(StoredRelayTest, WhatTheBoundsCountCoversWhatTheDatabaseKeeps) {
    // Bytes in the pages now in use. Free pages are subtracted because deleted rows leave theirs
    // in the file; otherwise the second case would refill the pages freed by the first and seem to
    // take up less than it does.
    const auto used = [&] {
        auto pages = store_->run_blocking([&](sql::Connection& connection) {
            return connection.query_one(
                "SELECT (SELECT page_count FROM pragma_page_count()) - (SELECT freelist_count "
                "FROM pragma_freelist_count())",
                {}, [](sql::Row& row) { return row.integer(0); });
        });
        EXPECT_TRUE(pages && *pages);
        return pages && *pages ? **pages * 4096 : 0;
    };
    // Workstations named as the store names them, by 36-character UUIDs.
    const DeviceId from("0f8e2c1a-5b7d-4e96-a3c4-9d2b6f1e8a70");
    // Ids of this length matter because every envelope and take row stores both of them, while
    // `envelope_cost` is not given them: its fixed part has to cover their bytes.
    const DeviceId to("7c3a9e5f-1d2b-4a86-b0e7-3f5c8d9a2b14");
    for (const auto& id : {from, to}) {
        exec(
            "INSERT INTO devices (id, hwid, name, user_hint, status, secret_hash, enrolled_at) "
            "VALUES ('" +
            domain::show_id(id) + "', 'hw-" + domain::show_id(id) +
            "', 'n', 'u', 'active', 'x', 0)");
    }
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
    struct Case {
        const char* name;
        std::size_t key;
    };
    // The seed is fixed, so each run uses the same keys and fills the pages in the same way.
    std::mt19937 random(7);
    for (const auto& c :
         {Case{.name = "a UUID", .key = 36}, Case{.name = "the longest", .key = 256}}) {
        SCOPED_TRACE(c.name);
        constexpr int kRows = 1000;
        const auto before = used();
        std::uint64_t counted = 0;
        for (int i = 0; i < kRows; ++i) {
            // Random keys, as UUIDs are: they land all over their index, whose pages then fill
            // only in part.
            std::string key(c.key, '0');
            for (auto& digit : key) {
                digit = "0123456789abcdef"[random() % 16];
            }
            ASSERT_TRUE(relay_->queue_envelope(from, to, key, 1, "handoff", {}));
            counted += app::envelope_cost(key.size(), 7, 0);
            // One key serves as report id, take id and digest, so each of the three is at the
            // length under test.
            const TakeKey take{.report_id = key, .take_id = key, .digest = key};
            hold(from, to, take, 0);
            counted += app::take_keys_cost(take);
        }
        exec("PRAGMA wal_checkpoint(TRUNCATE)");
        const auto kept = used() - before;
        // The first bound is the one that matters: the count must not fall below what the database
        // uses. The second keeps the count from being met by sheer excess: for 3 MB counted, more
        // than 1 MB has to be in use.
        EXPECT_LE(kept, static_cast<std::int64_t>(counted)) << "counted " << counted;
        EXPECT_GT(kept, static_cast<std::int64_t>(counted / 3)) << "counted " << counted;
        // Empties both tables so that the next case measures its own rows only.
        exec("DELETE FROM relay_envelopes");
        exec("DELETE FROM relay_audio");
    }
}

TEST_F(StoredRelayTest, AReHeldTakeGetsANewIdWithTheNewSizeAndAnotherRecipientsIsNotFound) {
    const auto id = hold(kA, kB, take("t1"), 100);
    clock_->advance(30s);
    // Called directly and not through `hold`, because the answer's `replaced` is needed: it names
    // the earlier row, whose id the new one does not reuse.
    auto again = relay_->hold_audio(kA, kB, take("t1"), 250, noting());
    ASSERT_TRUE(again && *again);
    // A new name for the new file: the earlier one is still whole until the row changes.
    EXPECT_GT((*again)->id, id);
    EXPECT_EQ((*again)->replaced, id);
    EXPECT_EQ(placed_, (std::vector<std::int64_t>{id, (*again)->id}));
    auto held = relay_->held_audio(kB, take("t1"));
    ASSERT_TRUE(held && *held);
    EXPECT_EQ((*held)->id, (*again)->id);
    EXPECT_EQ((*held)->bytes, 250u);
    EXPECT_EQ((*held)->from, kA);
    EXPECT_EQ((*held)->queued_at, std::chrono::floor<std::chrono::seconds>(clock_->now()));
    EXPECT_EQ(relay_->held_lengths().value(),
              (std::vector<app::HeldLength>{{.id = (*again)->id, .bytes = 250}}));
    EXPECT_NE(hold(kA, kC, take("t1"), 100), (*again)->id) << "another recipient, another row";

    // Takes are looked up by recipient: kA sent this one, so asking as kA finds nothing.
    EXPECT_EQ(relay_->held_audio(kA, take("t1")).value(), std::nullopt);
    // The digest is part of the key, so the same report and take with other contents are not found
    // either.
    auto other_digest = take("t1");
    other_digest.digest = "other";
    EXPECT_EQ(relay_->held_audio(kB, other_digest).value(), std::nullopt);
    // Both placements ended in a kept row, so none had to be taken back.
    EXPECT_TRUE(withdrawn_.empty());
}

TEST_F(StoredRelayTest, ATakeWhoseFileCannotBePlacedLeavesTheEarlierOneAsItWas) {
    const auto id = hold(kA, kB, take("t1"), 100);
    auto failed = relay_->hold_audio(
        kA, kB, take("t1"), 250,
        app::TakePlacement{
            .place = [](std::int64_t) -> std::expected<void, domain::StoreError> {
                return std::unexpected(domain::StoreError::unavailable("No space left on device"));
            },
            .withdraw = [this](std::int64_t placed) { withdrawn_.push_back(placed); },
        });
    ASSERT_FALSE(failed);
    // The error from `place` reaches the caller unchanged, so the cause of the failure can still
    // be told.
    EXPECT_EQ(to_string(failed.error()), "No space left on device");
    auto held = relay_->held_audio(kB, take("t1"));
    ASSERT_TRUE(held && *held);
    EXPECT_EQ((*held)->id, id);
    EXPECT_EQ((*held)->bytes, 100u);
    EXPECT_TRUE(withdrawn_.empty()) << "nothing was placed";
}

TEST_F(StoredRelayTest, ATakeAnotherSenderLeftIsNeitherReplacedNorTouched) {
    const auto id = hold(kA, kB, take("t1"), 100);
    clock_->advance(30s);
    auto refused = relay_->hold_audio(kC, kB, take("t1"), 250, noting());
    // A refusal is not an error: the call succeeds and holds an empty answer. The outer check
    // tells it from a failed store, the inner one from a kept take.
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, std::nullopt);
    // Only the first take is listed, so the sender is checked before `place` is called, and a
    // refused take does not get as far as a file.
    EXPECT_EQ(placed_, (std::vector<std::int64_t>{id}));
    auto held = relay_->held_audio(kB, take("t1"));
    ASSERT_TRUE(held && *held);
    EXPECT_EQ((*held)->id, id);
    EXPECT_EQ((*held)->from, kA);
    EXPECT_EQ((*held)->bytes, 100u);
    // The store is left as it was: the next write goes through.
    EXPECT_GT(hold(kA, kB, take("t1"), 300), id);
}

TEST_F(StoredRelayTest, UnpairRemovesBothDirectionsAndNothingElseAndAnswersTheTakes) {
    ASSERT_TRUE(relay_->pair(kA, kB));
    ASSERT_TRUE(relay_->pair(kA, kC));
    queue(kA, kB, 1);
    queue(kB, kA, 1);
    queue(kA, kC, 1);
    const auto ab = hold(kA, kB, take("t1"), 10);
    const auto ba = hold(kB, kA, take("t2"), 10);
    // A take and, above, an envelope of kA's dealings with kC have to outlive the unpair; they are
    // the single rows counted at the end.
    hold(kC, kA, take("t3"), 10);

    // The arguments are the cursor and the page size: from the start, ten at most. Takes in both
    // directions are listed, whichever device is named first.
    auto between = relay_->audio_between(kB, kA, 0, 10);
    ASSERT_TRUE(between);
    EXPECT_EQ(between->size(), 2u);

    auto removed = relay_->unpair(kB, kA);
    ASSERT_TRUE(removed);
    // The ids of the removed takes are returned in no promised order, so they are sorted; `ab` was
    // held first and has the lower id.
    std::ranges::sort(*removed);
    EXPECT_EQ(*removed, (std::vector<std::int64_t>{ab, ba}));
    EXPECT_EQ(relay_->are_paired(kA, kB), false);
    EXPECT_EQ(relay_->are_paired(kA, kC), true);
    EXPECT_EQ(count("relay_envelopes"), 1);
    EXPECT_EQ(count("relay_audio"), 1);
    EXPECT_TRUE(relay_->audio_between(kA, kB, 0, 10)->empty());
}

// A pair's takes are listed a page at a time, in the order they were kept, each once, however the
// other pairs' takes lie between them.
TEST_F(StoredRelayTest, TheTakesBetweenTwoAreListedAPageAtATime) {
    std::vector<app::ListedTake> kept;
    for (int i = 0; i < 7; ++i) {
        const auto key = take("t" + std::to_string(i));
        // Even takes go from kA to kB and odd ones back, and after each comes one from kC to kA,
        // which shares a device with the pair but must stay out of the list.
        kept.push_back(
            {.id = hold(i % 2 == 0 ? kA : kB, i % 2 == 0 ? kB : kA, key, 0), .take = key});
        hold(kC, kA, take("other-" + std::to_string(i)), 0);
    }
    std::vector<app::ListedTake> listed;
    std::int64_t after = 0;
    // Full pages would hold 3, 3 and 1 takes before an empty one, four rounds in all; the limit of
    // ten stops a cursor that does not advance.
    for (int pages = 0; pages < 10; ++pages) {
        auto page = relay_->audio_between(kA, kB, after, 3);
        ASSERT_TRUE(page);
        EXPECT_LE(page->size(), 3u);
        if (page->empty()) {
            break;
        }
        listed.insert(listed.end(), page->begin(), page->end());
        after = page->back().id;
    }
    EXPECT_EQ(listed, kept);
}

TEST_F(StoredRelayTest, AnUnpairThatFailsAtItsLastDeleteLeavesEveryRow) {
    ASSERT_TRUE(relay_->pair(kA, kB));
    queue(kA, kB, 1);
    hold(kB, kA, take("t1"), 10);
    exec(
        "CREATE TRIGGER keep BEFORE DELETE ON relay_pairs BEGIN SELECT RAISE(ABORT, 'kept'); "
        "END");
    auto removed = relay_->unpair(kA, kB);
    ASSERT_FALSE(removed);
    // The message is the one raised by the trigger, which shows that the unpair failed at the
    // pair's row and not at an earlier step.
    EXPECT_EQ(to_string(removed.error()), "kept");
    EXPECT_EQ(count("relay_pairs"), 1);
    EXPECT_EQ(count("relay_envelopes"), 1);
    EXPECT_EQ(count("relay_audio"), 1);
    exec("DROP TRIGGER keep");
    // Also shows that the failed call left no transaction open, which would get in the way of this
    // one.
    EXPECT_TRUE(relay_->unpair(kA, kB)) << "the connection is usable afterwards";
}

TEST_F(StoredRelayTest, ExpiryKeepsWhatIsQueuedAtTheCutoff) {
    const auto start = clock_->now();
    queue(kA, kB, 1);
    const auto old_take = hold(kA, kB, take("old"), 10);
    clock_->advance(100s);
    queue(kA, kB, 2);
    hold(kA, kB, take("at-cutoff"), 10);
    // Rows keep their time in whole seconds. A cutoff with a fraction would lie after the rows
    // queued in the same second, and they would count as old.
    const auto cutoff = std::chrono::floor<std::chrono::seconds>(clock_->now());

    auto old = relay_->audio_older_than(cutoff);
    ASSERT_TRUE(old);
    ASSERT_EQ(old->size(), 1u);
    EXPECT_EQ(old->front().id, old_take);
    EXPECT_EQ(relay_->audio_older_than(cutoff)->size(), 1u) << "listing deletes nothing";
    EXPECT_EQ(relay_->drop_envelopes_older_than(cutoff), 1u);
    // Only the envelope queued at the cutoff is left, and a cutoff a hundred years back must not
    // touch it.
    EXPECT_EQ(relay_->drop_envelopes_older_than(start - 24h * 365 * 100), 0u);
    EXPECT_EQ(relay_->queued_for(kB)->size(), 1u);
}

TEST_F(StoredRelayTest, TheSweepsDropSparesATakeSentAgainAfterItWasListed) {
    const auto old_take = hold(kA, kB, take("old"), 10);
    const auto resent_take = hold(kA, kB, take("resent"), 10);
    clock_->advance(8 * 24h);
    // Both takes are eight days old and the cutoff lies seven days back, so both are listed before
    // one is sent again.
    const auto cutoff = clock_->now() - 7 * 24h;
    auto listed = relay_->audio_older_than(cutoff);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);

    EXPECT_NE(hold(kA, kB, take("resent"), 20), resent_take) << "sent again meanwhile";
    EXPECT_EQ(relay_->drop_audio_queued_before(old_take, cutoff), true);
    // Sending the take again replaced its row under a new id, so the id listed earlier matches no
    // row. False tells the sweep that it dropped nothing, and the new take of 20 bytes stays.
    EXPECT_EQ(relay_->drop_audio_queued_before(resent_take, cutoff), false);
    EXPECT_EQ(relay_->drop_audio_queued_before(old_take, cutoff), false) << "already gone";
    auto kept = relay_->held_audio(kB, take("resent"));
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->bytes, 20u);
}

TEST_F(StoredRelayTest, TotalsAreZeroOnEmptyTablesAndCountWhatIsHeld) {
    using Holdings = std::vector<app::SenderHolding>;
    EXPECT_EQ(relay_->held_by_sender(), Holdings{});
    EXPECT_EQ(relay_->envelope_count(), (app::RelayTotals{.envelopes = 0, .audio_bytes = 0}));
    queue(kA, kB, 1);
    queue(kA, kB, 2);
    hold(kA, kB, take("t1"), 100);
    hold(kA, kC, take("t1"), 23);
    hold(kC, kA, take("t1"), 7);
    auto holdings = relay_->held_by_sender();
    ASSERT_TRUE(holdings);
    std::ranges::sort(*holdings, {}, [](const auto& h) { return h.sender.text(); });
    // Each take with what its keys and row keep.
    const auto keys = app::take_keys_cost(take("t1"));
    // kA holds 100 + 23 bytes in two takes and kC 7 in one. The totals below count audio alone,
    // 123 + 7 = 130, without the cost of the keys.
    EXPECT_EQ(*holdings, (Holdings{{.sender = kA, .bytes = 123 + 2 * keys},
                                   {.sender = kC, .bytes = 7 + keys}}));
    EXPECT_EQ(relay_->envelope_count(), (app::RelayTotals{.envelopes = 2, .audio_bytes = 130}));
    exec("UPDATE relay_audio SET bytes = -500");
    holdings = relay_->held_by_sender();
    ASSERT_TRUE(holdings);
    for (const auto& holding : *holdings) {
        // With a length below zero the audio counts as nothing, and only the keys and rows remain:
        // twice for kA, once for kC.
        EXPECT_EQ(holding.bytes, (holding.sender == kA ? 2 : 1) * keys) << holding.sender.text();
    }
}

TEST_F(StoredRelayTest, UnknownDevicesAreRefusedByTheForeignKeys) {
    // No devices row is entered for this id. It is tried as a partner, as a sender and as a
    // recipient, since each is a column with a reference of its own.
    const DeviceId ghost("ghost");
    const std::string refused = "FOREIGN KEY constraint failed";
    auto paired = relay_->pair(kA, ghost);
    ASSERT_FALSE(paired);
    EXPECT_EQ(to_string(paired.error()), refused);
    auto queued = relay_->queue_envelope(ghost, kA, "r", 1, "handoff", bytes("x"));
    ASSERT_FALSE(queued);
    EXPECT_EQ(to_string(queued.error()), refused);
    auto held = relay_->hold_audio(kA, ghost, take("t"), 1, noting());
    ASSERT_FALSE(held);
    EXPECT_EQ(to_string(held.error()), refused);
}

TEST_F(StoredRelayTest, ARowOfAnUnexpectedTypeFailsTheWholeList) {
    queue(kA, kB, 1);
    queue(kA, kB, 2);
    // SQLite keeps the type of the value written, so this row now holds text where the relay reads
    // bytes.
    exec("UPDATE relay_envelopes SET sealed = 'text, not bytes' WHERE handoff_number = 2");
    auto queued = relay_->queued_for(kB);
    // The first envelope is still well formed, but the list is refused as a whole; a shorter list
    // would hide that one is missing.
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error().kind, domain::StoreError::Kind::Unavailable);
}

// Opens no store beforehand, unlike StoredRelayTest: its test has to lay out the older database
// first, and opening is the step under test.
class StoredRelaySums : public testing::ScratchDir {};

// A database an older server kept: its rows are summed once as it is opened, and the sums kept
// from then on.
TEST_F(StoredRelaySums, ADatabaseKeptBeforeTheSumsIsSummedFromItsRowsOnceOpened) {
    {
        // The inner block closes this connection before the store opens the same database.
        testing::make_at_version(raw(), 4);
        auto connection = raw();
        for (const char* id : {"a-device", "b-device", "c-device"}) {
            ASSERT_TRUE(connection.execute(
                "INSERT INTO devices (id, hwid, name, user_hint, status, secret_hash, "
                "enrolled_at) VALUES (?1, ?1, 'n', 'u', 'active', 'x', 0)",
                {std::string_view(id)}));
        }
        // Envelopes with and without sealed bytes, a text where bytes belong and a kind of more
        // bytes than characters; takes with and without audio, one of a length gone wrong.
        ASSERT_TRUE(connection.execute_batch(R"sql(
INSERT INTO relay_envelopes (from_id, to_id, report_id, handoff_number, kind, sealed, queued_at)
VALUES ('a-device', 'b-device', 'r1', 1, 'handoff', x'00010203', 5),
       ('a-device', 'b-device', 'r2', 1, 'handoff', zeroblob(70000), 5),
       ('a-device', 'b-device', 'r3', 1, 'é', x'', 5),
       ('c-device', 'b-device', 'a much longer report id', 1, 'handoff', x'ff', 5),
       ('b-device', 'a-device', 'r1', 1, 'handoff', 'text', 5);
INSERT INTO relay_audio (from_id, to_id, report_id, take_id, digest, bytes, queued_at)
VALUES ('a-device', 'b-device', 'r1', 't1', 'd1', 1000, 5),
       ('a-device', 'c-device', 'r1', 't1', 'd1', 0, 5),
       ('c-device', 'a-device', 'r1', 't2', 'a longer digest', -40, 5);
)sql"));
    }
    auto store = open();
    ASSERT_TRUE(store);
    StoredRelay relay(store, std::make_shared<FakeClock>());
    // For a-device to b-device the grouping weighs 4 + 70000 + 0 sealed bytes, kinds of 7 + 7 + 2
    // bytes, and three report ids of 2 bytes, times the copies, plus three rows. The take of
    // length -40 adds only its keys and its row.
    const auto grouped = grouped_rows(*store);
    ASSERT_EQ(grouped.queued.size(), 3u);
    ASSERT_EQ(grouped.held.size(), 2u);
    EXPECT_EQ(kept_sums(*store), grouped);
    EXPECT_EQ(answered(relay), without_counts(grouped));

    // Only b-device's queue is read: the one for a-device holds the row with text in place of
    // bytes, on which `queued_for` fails.
    auto queued = relay.queued_for(kB);
    ASSERT_TRUE(queued && queued->size() == 4u);
    // The last in the queue is c-device's only envelope, so its pair has to leave the sums, while
    // the next line adds a pair they did not have.
    ASSERT_TRUE(relay.drop_envelope(queued->back().id));
    ASSERT_TRUE(relay.queue_envelope(kA, kC, "r9", 1, "handoff", bytes("new")));
    // The same keys are held for c-device too. Only b-device's take is dropped, so a-device stays
    // in the sums with one take of no audio.
    auto held = relay.held_audio(kB, TakeKey{.report_id = "r1", .take_id = "t1", .digest = "d1"});
    ASSERT_TRUE(held && *held);
    ASSERT_TRUE(relay.drop_audio((*held)->id));
    EXPECT_EQ(kept_sums(*store), grouped_rows(*store));
    EXPECT_EQ(answered(relay), without_counts(grouped_rows(*store)));
}

}  // namespace
}  // namespace velmarin::infra
