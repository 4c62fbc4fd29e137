/*
 * Keeps relay pairs, queued envelopes and held audio takes in the database and maps their rows to
 * application types. An envelope carries its sealed bytes in its row, while a take's row describes
 * a file that hold_audio has placed through the caller's TakePlacement, so the calls that drop
 * takes leave the file to the caller. unpair, queued_page and hold_audio group their statements in
 * a transaction. Writes go through run_blocking; run_reading serves queued_page and the two
 * per-sender sums. Pages advance by row id, expiry goes by queued_at.
 */
#include "infra/store/relay.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "infra/store/rows.hpp"
#include "infra/store/store.hpp"

namespace velmarin::infra {

namespace {

using domain::StoreError;
template <typename T>
using Result = std::expected<T, StoreError>;

// The order here is the order envelope_from_row reads by position, and kAudioColumns is tied to
// held_audio_from_row in the same way; change both sides together.
const std::string kEnvelopeColumns =
    "id, from_id, to_id, report_id, handoff_number, kind, sealed, queued_at";
const std::string kAudioColumns =
    "id, from_id, to_id, report_id, take_id, digest, bytes, queued_at";

// Pairing again only refreshes paired_at, so the call can be repeated without a second row or an
// error.
constexpr std::string_view kPair =
    "INSERT INTO relay_pairs (first_id, second_id, paired_at) VALUES (?1, ?2, ?3) ON CONFLICT "
    "(first_id, second_id) DO UPDATE SET paired_at = ?3";
// Matches both directions, since either device may be the sender. It has to select the same rows
// that kUnpairAudio deletes, so the two conditions must stay alike.
constexpr std::string_view kUnpairTakes =
    "SELECT id FROM relay_audio WHERE (from_id = ?1 AND to_id = ?2) OR (from_id = ?2 AND to_id "
    "= ?1)";
constexpr std::string_view kUnpairEnvelopes =
    "DELETE FROM relay_envelopes WHERE (from_id = ?1 AND to_id = ?2) OR (from_id = ?2 AND to_id "
    "= ?1)";
constexpr std::string_view kUnpairAudio =
    "DELETE FROM relay_audio WHERE (from_id = ?1 AND to_id = ?2) OR (from_id = ?2 AND to_id = "
    "?1)";
constexpr std::string_view kUnpairPair =
    "DELETE FROM relay_pairs WHERE first_id = ?1 AND second_id = ?2";
constexpr std::string_view kIsPaired =
    "SELECT 1 FROM relay_pairs WHERE first_id = ?1 AND second_id = ?2";
// Gives the other side of each pair: for a row (A, B), asking for B fails the CASE test and yields
// A, while asking for A yields B.
constexpr std::string_view kPartners =
    "SELECT CASE WHEN first_id = ?1 THEN second_id ELSE first_id END FROM relay_pairs WHERE "
    "first_id = ?1 OR second_id = ?1";
constexpr std::string_view kPairs = "SELECT first_id, second_id, paired_at FROM relay_pairs";
// One envelope is kept for a recipient, report and handoff number. A repeat changes no row: what
// was stored first stays, even when the kind or the sealed bytes differ.
constexpr std::string_view kEnqueue =
    "INSERT INTO relay_envelopes (from_id, to_id, report_id, handoff_number, kind, sealed, "
    "queued_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (to_id, report_id, "
    "handoff_number) DO NOTHING";
const std::string kQueuedFor =
    "SELECT " + kEnvelopeColumns + " FROM relay_envelopes WHERE to_id = ?1 ORDER BY id";
// What an envelope keeps (app::envelope_cost) from its columns' lengths: octet_length() is
// answered from each row's header, never reading a column's bytes, the text ones included
// (length() counts a text's characters, which reads it).
const std::string kEnvelopeCost =
    "octet_length(sealed) + octet_length(kind) + " + std::to_string(app::kIndexedKeyCopies) +
    " * octet_length(report_id) + " + std::to_string(app::kRelayRowBytes);
// A page is chosen by what the envelopes keep first, which the database answers from each row's
// header, and only then read whole.
const std::string kPageLengths = "SELECT id, " + kEnvelopeCost +
                                 " FROM relay_envelopes WHERE to_id = ?1 AND id > ?2 ORDER BY id "
                                 "LIMIT ?3";
// Both bounds come from the page of lengths, so sealed bytes are read just for the chosen
// envelopes: after 10 with last 14 reads ids 11 to 14.
const std::string kQueuedPage = "SELECT " + kEnvelopeColumns +
                                " FROM relay_envelopes WHERE to_id = ?1 AND id > ?2 AND id <= ?3 "
                                "ORDER BY id";
// The room checks read the sums the schema's triggers keep with the rows: one row a pair or a
// sender, however many envelopes or takes are held.
constexpr std::string_view kQueuedBySender = "SELECT from_id, to_id, bytes FROM relay_queued_sums";
constexpr std::string_view kDropEnvelope = "DELETE FROM relay_envelopes WHERE id = ?1";
// A take sent again gets a new row: the column's AUTOINCREMENT never hands out an id kept
// before, so the new file never lands on the name of the one it replaces.
constexpr std::string_view kHold =
    "INSERT INTO relay_audio (from_id, to_id, report_id, take_id, digest, bytes, queued_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view kHeldLengths = "SELECT id, bytes FROM relay_audio";
constexpr std::string_view kHeldId =
    "SELECT id FROM relay_audio WHERE to_id = ?1 AND report_id = ?2 AND take_id = ?3 AND digest "
    "= ?4";
const std::string kHeldAudio = "SELECT " + kAudioColumns +
                               " FROM relay_audio WHERE to_id = ?1 AND report_id = ?2 AND "
                               "take_id = ?3 AND digest = ?4";
// Walked in id order from where the last page ended, so the pages of one listing read the table
// once between them; the unary + keeps the planner on that walk rather than gathering every take
// of the two recipients to sort them for each page.
constexpr std::string_view kAudioBetween =
    "SELECT id, report_id, take_id, digest FROM relay_audio WHERE ((+from_id = ?1 AND +to_id = "
    "?2) OR (+from_id = ?2 AND +to_id = ?1)) AND id > ?3 ORDER BY id LIMIT ?4";
constexpr std::string_view kDropAudio = "DELETE FROM relay_audio WHERE id = ?1";
// The sweep's drop: a take sent again after the sweep listed it keeps its row id with a new
// queued_at, and must stay.
constexpr std::string_view kDropAudioQueuedBefore =
    "DELETE FROM relay_audio WHERE id = ?1 AND queued_at < ?2";
// SUM over no rows is null in SQL; COALESCE makes an empty table count as 0.
constexpr std::string_view kAudioBytes = "SELECT COALESCE(SUM(bytes), 0) FROM relay_audio";
constexpr std::string_view kHeldBySender = "SELECT from_id, bytes FROM relay_held_sums";
// Strictly older: a row queued exactly at the cutoff stays, as in the other two statements that
// compare queued_at.
const std::string kExpireAudio =
    "SELECT " + kAudioColumns + " FROM relay_audio WHERE queued_at < ?1";
constexpr std::string_view kExpireEnvelopes = "DELETE FROM relay_envelopes WHERE queued_at < ?1";
constexpr std::string_view kCountEnvelopes = "SELECT count(*) FROM relay_envelopes";

// The database's integers are signed. A negative value becomes 0 here, where a bare cast would
// turn -1 into 18446744073709551615.
std::uint64_t unsigned_count(std::int64_t value) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(value, 0));
}

// queue_envelope widened handoff_number from 32 bits when it stored it, so narrowing it back loses
// nothing.
app::QueuedEnvelope envelope_from_row(sql::Row& row) {
    return app::QueuedEnvelope{
        .id = row.integer(0),
        .from = domain::DeviceId(row.text(1)),
        .to = domain::DeviceId(row.text(2)),
        .report_id = row.text(3),
        .handoff_number = static_cast<std::uint32_t>(row.integer(4)),
        .kind = row.text(5),
        .sealed = row.blob(6),
        .queued_at = rows::moment(row.integer(7)),
    };
}

app::HeldAudio held_audio_from_row(sql::Row& row) {
    return app::HeldAudio{
        .id = row.integer(0),
        .from = domain::DeviceId(row.text(1)),
        .to = domain::DeviceId(row.text(2)),
        .take =
            app::TakeKey{.report_id = row.text(3), .take_id = row.text(4), .digest = row.text(5)},
        .bytes = unsigned_count(row.integer(6)),
        .queued_at = rows::moment(row.integer(7)),
    };
}

app::RelayPair relay_pair_from_row(sql::Row& row) {
    return app::RelayPair{
        .pair = domain::DevicePair{.first = domain::DeviceId(row.text(0)),
                                   .second = domain::DeviceId(row.text(1))},
        .paired_at = rows::moment(row.integer(2)),
    };
}

domain::DeviceId relay_partner_from_row(sql::Row& row) {
    return domain::DeviceId(row.text(0));
}

app::ListedTake listed_take_from_row(sql::Row& row) {
    return app::ListedTake{
        .id = row.integer(0),
        .take =
            app::TakeKey{.report_id = row.text(1), .take_id = row.text(2), .digest = row.text(3)},
    };
}

std::int64_t integer_from_row(sql::Row& row) {
    return row.integer(0);
}

// Lets go of the row count, so dropping an id that is already gone is a success.
Result<void> done(const Result<std::uint64_t>& changed) {
    if (!changed) {
        return std::unexpected(changed.error());
    }
    return {};
}

// One integer that the statement always answers (a count or a sum).
Result<std::uint64_t> total(sql::Connection& connection, std::string_view statement) {
    auto value = connection.query_one(statement, {}, integer_from_row);
    if (!value) {
        return std::unexpected(value.error());
    }
    return unsigned_count(value->value_or(0));
}

}  // namespace

// A pair is stored in one order only. The statements on relay_pairs that take two devices compare
// first_id and second_id as given, so each caller must go through DevicePair::make, or a question
// about (B, A) could miss the row for (A, B).
Result<void> StoredRelay::pair(const Id& a, const Id& b) {
    const auto ordered = domain::DevicePair::make(a, b);
    const std::int64_t at = rows::seconds(clock_->now());
    return done(store_->run_blocking([&](sql::Connection& connection) {
        return connection.execute(
            kPair, {domain::show_id(ordered.first), domain::show_id(ordered.second), at});
    }));
}

Result<std::vector<std::int64_t>> StoredRelay::unpair(const Id& a, const Id& b) {
    const auto ordered = domain::DevicePair::make(a, b);
    const sql::Params pair = {domain::show_id(ordered.first), domain::show_id(ordered.second)};
    return store_->run_blocking([&](sql::Connection& connection) {
        // One transaction, so the ids listed are those of the rows deleted: no take can slip in
        // between and lose its row without its id being reported.
        return sql::in_transaction(
            connection, "BEGIN DEFERRED", [&]() -> Result<std::vector<std::int64_t>> {
                // The takes' ids go back to the caller, whose files go with their rows.
                auto takes = connection.query_all(kUnpairTakes, pair, integer_from_row);
                if (!takes) {
                    return takes;
                }
                // The ids had to be read before this loop, which removes the rows that carry them.
                // All three statements take the same two parameters, and the first failure ends
                // the loop with its error.
                for (auto statement : {kUnpairEnvelopes, kUnpairAudio, kUnpairPair}) {
                    if (auto deleted = connection.execute(statement, pair); !deleted) {
                        return std::unexpected(deleted.error());
                    }
                }
                return takes;
            });
    });
}

Result<bool> StoredRelay::are_paired(const Id& a, const Id& b) {
    const auto ordered = domain::DevicePair::make(a, b);
    auto found = store_->run_blocking([&](sql::Connection& connection) {
        return connection.query_one(
            kIsPaired, {domain::show_id(ordered.first), domain::show_id(ordered.second)},
            integer_from_row);
    });
    if (!found) {
        return std::unexpected(found.error());
    }
    // The statement selects the constant 1, so the answer lies in whether there is a row, not in
    // the value it holds.
    return found->has_value();
}

Result<std::vector<domain::DeviceId>> StoredRelay::partners(const Id& device) {
    return store_->run_blocking([&](sql::Connection& connection) {
        return connection.query_all(kPartners, {domain::show_id(device)}, relay_partner_from_row);
    });
}

Result<std::vector<app::RelayPair>> StoredRelay::pairs() {
    return store_->run_blocking([&](sql::Connection& connection) {
        return connection.query_all(kPairs, {}, relay_pair_from_row);
    });
}

// True means that a new row was made. False is not a failure: an envelope with that recipient,
// report and handoff number is already queued, and kEnqueue left it alone.
Result<bool> StoredRelay::queue_envelope(const Id& from, const Id& to, std::string_view report_id,
                                         std::uint32_t handoff_number, std::string_view kind,
                                         std::span<const std::uint8_t> sealed) {
    const std::int64_t at = rows::seconds(clock_->now());
    auto added = store_->run_blocking([&](sql::Connection& connection) {
        return connection.execute(kEnqueue, {domain::show_id(from), domain::show_id(to), report_id,
                                             std::int64_t{handoff_number}, kind, sealed, at});
    });
    if (!added) {
        return std::unexpected(added.error());
    }
    return *added > 0;
}

// Loads everything queued for the device at once, sealed bytes included; queued_page is the
// bounded way to read the same queue.
Result<std::vector<app::QueuedEnvelope>> StoredRelay::queued_for(const Id& device) {
    return store_->run_blocking([&](sql::Connection& connection) {
        return connection.query_all(kQueuedFor, {domain::show_id(device)}, envelope_from_row);
    });
}

// To walk the queue, pass the id of the last envelope received as `after`; an empty answer means
// nothing is queued above it. The page starts past that id even if its row has been dropped
// meanwhile.
Result<std::vector<app::QueuedEnvelope>> StoredRelay::queued_page(const Id& device,
                                                                  std::int64_t after,
                                                                  app::EnvelopePage page) {
    using Envelopes = std::vector<app::QueuedEnvelope>;
    // A limit of 0 would answer no rows and look like an empty queue, and SQLite takes a negative
    // limit as no limit, hence the range 1 to 2147483647.
    const auto most = static_cast<std::int64_t>(
        std::clamp<std::uint64_t>(page.envelopes, 1, std::numeric_limits<std::int32_t>::max()));
    // On the reader: a page of large envelopes takes tens of milliseconds to read and decrypt,
    // which sign-ins and calls would otherwise wait behind. One read transaction, so the page is
    // read as its lengths were.
    return store_->run_reading([&](sql::Connection& connection) -> Result<Envelopes> {
        return sql::in_transaction(connection, "BEGIN DEFERRED", [&]() -> Result<Envelopes> {
            auto lengths = connection.query_all(
                kPageLengths, {domain::show_id(device), after, most}, [](sql::Row& row) {
                    return std::pair{row.integer(0), unsigned_count(row.integer(1))};
                });
            if (!lengths) {
                return std::unexpected(lengths.error());
            }
            // The return also guards the calls to front() below, which need at least one entry.
            if (lengths->empty()) {
                return Envelopes{};
            }
            // The first envelope is taken whatever its size. Otherwise one larger than the page
            // would be left out on every call and hold up all those behind it.
            auto last = lengths->front().first;
            std::uint64_t bytes = lengths->front().second;
            // Adds envelopes while the total stays within page.bytes. With 100 allowed and costs
            // of 60, 30 and 20, the total goes to 60 and 90; then 20 is more than the 10 left, so
            // the page ends at the second.
            for (const auto& [id, length] : std::span(*lengths).subspan(1)) {
                // The first test keeps the subtraction from wrapping below zero when the first
                // envelope alone passed the limit. Comparing with the room left, not with a sum,
                // also avoids an overflow on a huge length.
                if (bytes >= page.bytes || length > page.bytes - bytes) {
                    break;
                }
                bytes += length;
                last = id;
            }
            return connection.query_all(kQueuedPage, {domain::show_id(device), after, last},
                                        envelope_from_row);
        });
    });
}

// On the reader, so that no commit waits for the check: it sees every commit made before it.
Result<std::vector<app::QueuedHolding>> StoredRelay::queued_by_sender() {
    return store_->run_reading([&](sql::Connection& connection) {
        return connection.query_all(kQueuedBySender, {}, [](sql::Row& row) {
            return app::QueuedHolding{.from = domain::DeviceId(row.text(0)),
                                      .to = domain::DeviceId(row.text(1)),
                                      .bytes = unsigned_count(row.integer(2))};
        });
    });
}

Result<void> StoredRelay::drop_envelope(std::int64_t id) {
    return done(store_->run_blocking(
        [&](sql::Connection& connection) { return connection.execute(kDropEnvelope, {id}); }));
}

// Records a take and has its file placed under the id of the new row. An empty optional means the
// same take is already held from another sender and nothing was changed. On success `replaced`
// carries the id of the earlier row, if there was one, so the caller knows which id went out of
// use.
Result<std::optional<app::TakeHeld>> StoredRelay::hold_audio(const Id& from, const Id& to,
                                                             const app::TakeKey& take,
                                                             std::uint64_t bytes,
                                                             const app::TakePlacement& placement) {
    const std::int64_t at = rows::seconds(clock_->now());
    const sql::Params key = {domain::show_id(to), take.report_id, take.take_id, take.digest};
    // One transaction: the sender of a take already held is checked before anything is written,
    // the earlier row gives way to the new one, and the file is in place before either counts.
    // A file placed for a row that was then not kept is withdrawn while the database is still
    // held, before any other row could be given that id.
    return store_->run_blocking(
        [&](sql::Connection& connection) -> Result<std::optional<app::TakeHeld>> {
            // Declared outside the transaction's lambda because it must still be readable once the
            // commit has been tried.
            std::optional<std::int64_t> placed;
            // IMMEDIATE takes the write lock before the first read, so the sender check and the
            // writes see the same rows and no other writer can come between them.
            auto held = sql::in_transaction(
                connection, "BEGIN IMMEDIATE", [&]() -> Result<std::optional<app::TakeHeld>> {
                    auto earlier = connection.query_one(kHeldAudio, key, held_audio_from_row);
                    if (!earlier) {
                        return std::unexpected(earlier.error());
                    }
                    std::optional<std::int64_t> replaced;
                    if (*earlier) {
                        if ((*earlier)->from != from) {
                            return std::nullopt;
                        }
                        replaced = (*earlier)->id;
                        // Dropped before the insert, so that the lookup by key further down finds
                        // the new row alone.
                        if (auto dropped = connection.execute(kDropAudio, {*replaced}); !dropped) {
                            return std::unexpected(dropped.error());
                        }
                    }
                    auto written = connection.execute(
                        kHold, {domain::show_id(from), domain::show_id(to), take.report_id,
                                take.take_id, take.digest, static_cast<std::int64_t>(bytes), at});
                    if (!written) {
                        return std::unexpected(written.error());
                    }
                    // The database assigns the id, so it is read back through the key that was
                    // just written.
                    auto id = connection.query_one(kHeldId, key, integer_from_row);
                    if (!id) {
                        return std::unexpected(id.error());
                    }
                    if (!*id) {
                        return std::unexpected(StoreError::unavailable("the held take vanished"));
                    }
                    // Placing comes last, so no later statement can fail once the file exists;
                    // only the end of the transaction is left.
                    if (auto put = placement.place(**id); !put) {
                        return std::unexpected(put.error());
                    }
                    placed = **id;
                    return app::TakeHeld{.id = **id, .replaced = replaced};
                });
            // `placed` is set only after place succeeded, and nothing in the lambda fails after
            // that, so both tests together mean that the transaction could not be finished. A
            // failed place does not lead here.
            if (!held && placed) {
                placement.withdraw(*placed);
            }
            return held;
        });
}

// The sender is not part of the key; a caller to whom it matters has to compare `from` in the
// answer.
Result<std::optional<app::HeldAudio>> StoredRelay::held_audio(const Id& to,
                                                              const app::TakeKey& take) {
    return store_->run_blocking([&](sql::Connection& connection) {
        return connection.query_one(
            kHeldAudio, {domain::show_id(to), take.report_id, take.take_id, take.digest},
            held_audio_from_row);
    });
}

// Lists takes sent in either direction, at most `most` at a time, and the next call passes the
// last id seen as `after`. Rows dropped between calls do not shift the pages, as they would with
// an offset.
Result<std::vector<app::ListedTake>> StoredRelay::audio_between(const Id& a, const Id& b,
                                                                std::int64_t after,
                                                                std::size_t most) {
    const auto ordered = domain::DevicePair::make(a, b);
    const auto limit = static_cast<std::int64_t>(
        std::clamp<std::size_t>(most, 1, std::numeric_limits<std::int32_t>::max()));
    return store_->run_blocking([&](sql::Connection& connection) {
        return connection.query_all(
            kAudioBetween,
            {domain::show_id(ordered.first), domain::show_id(ordered.second), after, limit},
            listed_take_from_row);
    });
}

Result<void> StoredRelay::drop_audio(std::int64_t id) {
    return done(store_->run_blocking(
        [&](sql::Connection& connection) { return connection.execute(kDropAudio, {id}); }));
}

// Tests the age again inside the DELETE, so a row picked from an earlier listing goes only if it
// is still old enough. With a cutoff at second 1000 a row queued at 999 goes and one at 1000
// stays. False means that the row was too new or already gone.
Result<bool> StoredRelay::drop_audio_queued_before(std::int64_t id,
                                                   std::chrono::system_clock::time_point cutoff) {
    auto dropped = store_->run_blocking([&](sql::Connection& connection) {
        return connection.execute(kDropAudioQueuedBefore, {id, rows::seconds(cutoff)});
    });
    if (!dropped) {
        return std::unexpected(dropped.error());
    }
    return *dropped > 0;
}

Result<std::vector<app::HeldLength>> StoredRelay::held_lengths() {
    return store_->run_blocking([&](sql::Connection& connection) {
        return connection.query_all(kHeldLengths, {}, [](sql::Row& row) {
            return app::HeldLength{.id = row.integer(0), .bytes = unsigned_count(row.integer(1))};
        });
    });
}

Result<std::vector<app::SenderHolding>> StoredRelay::held_by_sender() {
    return store_->run_reading([&](sql::Connection& connection) {
        return connection.query_all(kHeldBySender, {}, [](sql::Row& row) {
            return app::SenderHolding{.sender = domain::DeviceId(row.text(0)),
                                      .bytes = unsigned_count(row.integer(1))};
        });
    });
}

// Only lists the takes; their rows stay until they are dropped by id. Giving
// drop_audio_queued_before the same cutoff makes both steps agree on what is old.
Result<std::vector<app::HeldAudio>> StoredRelay::audio_older_than(
    std::chrono::system_clock::time_point cutoff) {
    return store_->run_blocking([&](sql::Connection& connection) {
        return connection.query_all(kExpireAudio, {rows::seconds(cutoff)}, held_audio_from_row);
    });
}

// Deletes at once, without a listing first as for takes, since an envelope's content is in its
// row. Answers how many were removed.
Result<std::uint64_t> StoredRelay::drop_envelopes_older_than(
    std::chrono::system_clock::time_point cutoff) {
    return store_->run_blocking([&](sql::Connection& connection) {
        return connection.execute(kExpireEnvelopes, {rows::seconds(cutoff)});
    });
}

// Gives the bytes of held audio as well as the number of envelopes, both read in one callback; if
// either statement fails there is no partial answer.
Result<app::RelayTotals> StoredRelay::envelope_count() {
    return store_->run_blocking([&](sql::Connection& connection) -> Result<app::RelayTotals> {
        auto envelopes = total(connection, kCountEnvelopes);
        if (!envelopes) {
            return std::unexpected(envelopes.error());
        }
        auto bytes = total(connection, kAudioBytes);
        if (!bytes) {
            return std::unexpected(bytes.error());
        }
        return app::RelayTotals{.envelopes = *envelopes, .audio_bytes = *bytes};
    });
}

}  // namespace velmarin::infra
