#include "infra/store/schema.hpp"

#include "app/port/relay.hpp"

namespace velmarin::infra {

namespace {

// The practice's workstations, and what happened to them.
constexpr std::string_view kSchema1 = R"sql(
CREATE TABLE devices (
    id           TEXT PRIMARY KEY NOT NULL,
    hwid         TEXT NOT NULL,
    name         TEXT NOT NULL,
    user_hint    TEXT NOT NULL,
    status       TEXT NOT NULL,
    secret_hash  TEXT NOT NULL,
    enrolled_at  INTEGER NOT NULL,
    last_seen_at INTEGER
);
-- One row per machine, enforced here too: two enrolments at the same instant pass any test.
CREATE UNIQUE INDEX idx_devices_hwid ON devices (hwid);
CREATE TABLE audit (
    id        INTEGER PRIMARY KEY AUTOINCREMENT,
    at        INTEGER NOT NULL,
    event     TEXT NOT NULL,
    device_id TEXT,
    detail    TEXT NOT NULL DEFAULT ''
);
CREATE INDEX idx_audit_at ON audit (at DESC);
)sql";

// What this deployment is and what it signs with: kept in the encrypted file, not beside it.
constexpr std::string_view kSchema2 = R"sql(
CREATE TABLE settings (
    name  TEXT PRIMARY KEY NOT NULL,
    value TEXT NOT NULL
);
)sql";

// What each workstation is running; null where it never said.
constexpr std::string_view kSchema3 = R"sql(
ALTER TABLE devices ADD COLUMN client_version TEXT;
)sql";

// What the relay carries between two workstations, and who may hand reports to whom. A pair is
// stored once, the lower device id first.
constexpr std::string_view kSchema4 = R"sql(
CREATE TABLE relay_pairs (
    first_id  TEXT NOT NULL REFERENCES devices (id) ON DELETE CASCADE,
    second_id TEXT NOT NULL REFERENCES devices (id) ON DELETE CASCADE,
    paired_at INTEGER NOT NULL,
    PRIMARY KEY (first_id, second_id)
);
CREATE INDEX idx_relay_pairs_second ON relay_pairs (second_id);
CREATE TABLE relay_envelopes (
    id             INTEGER PRIMARY KEY AUTOINCREMENT,
    from_id        TEXT NOT NULL REFERENCES devices (id) ON DELETE CASCADE,
    to_id          TEXT NOT NULL REFERENCES devices (id) ON DELETE CASCADE,
    report_id      TEXT NOT NULL,
    handoff_number INTEGER NOT NULL,
    kind           TEXT NOT NULL,
    sealed         BLOB NOT NULL,
    queued_at      INTEGER NOT NULL
);
CREATE UNIQUE INDEX idx_relay_envelopes_once
    ON relay_envelopes (to_id, report_id, handoff_number);
CREATE INDEX idx_relay_envelopes_for ON relay_envelopes (to_id, id);
-- The sealed bytes lie in a file named by id, so a large take never passes the one connection.
CREATE TABLE relay_audio (
    id        INTEGER PRIMARY KEY AUTOINCREMENT,
    from_id   TEXT NOT NULL REFERENCES devices (id) ON DELETE CASCADE,
    to_id     TEXT NOT NULL REFERENCES devices (id) ON DELETE CASCADE,
    report_id TEXT NOT NULL,
    take_id   TEXT NOT NULL,
    digest    TEXT NOT NULL,
    bytes     INTEGER NOT NULL,
    queued_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX idx_relay_audio_once
    ON relay_audio (to_id, report_id, take_id, digest);
CREATE INDEX idx_relay_audio_queued ON relay_audio (queued_at);
)sql";

// What the relay's rows keep, summed as the rows come and go, so that a room check reads one row
// a party however many rows there are: the envelopes queued by sender and recipient, the takes
// held by sender. Triggers keep them, so every statement that adds, changes or removes a row keeps
// them right, a workstation's removal cascading included. An envelope counts as app::envelope_cost,
// a take as its audio and app::take_keys_cost, from the columns' lengths; a pair whose last row
// went has no row. Filled once from the rows there are.
constexpr std::string_view kSchema5 = R"sql(
CREATE TABLE relay_queued_sums (
    from_id   TEXT NOT NULL,
    to_id     TEXT NOT NULL,
    envelopes INTEGER NOT NULL,
    bytes     INTEGER NOT NULL,
    PRIMARY KEY (from_id, to_id)
) WITHOUT ROWID;
CREATE TABLE relay_held_sums (
    from_id TEXT PRIMARY KEY NOT NULL,
    takes   INTEGER NOT NULL,
    bytes   INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TRIGGER relay_envelope_added AFTER INSERT ON relay_envelopes BEGIN
    INSERT INTO relay_queued_sums (from_id, to_id, envelopes, bytes)
    VALUES (NEW.from_id, NEW.to_id, 1, octet_length(NEW.sealed) + octet_length(NEW.kind)
            + 3 * octet_length(NEW.report_id) + 256)
    ON CONFLICT (from_id, to_id) DO UPDATE
    SET envelopes = envelopes + 1, bytes = bytes + excluded.bytes;
END;
CREATE TRIGGER relay_envelope_removed AFTER DELETE ON relay_envelopes BEGIN
    UPDATE relay_queued_sums
    SET envelopes = envelopes - 1, bytes = bytes - (octet_length(OLD.sealed)
        + octet_length(OLD.kind) + 3 * octet_length(OLD.report_id) + 256)
    WHERE from_id = OLD.from_id AND to_id = OLD.to_id;
    DELETE FROM relay_queued_sums
    WHERE from_id = OLD.from_id AND to_id = OLD.to_id AND envelopes <= 0;
END;
CREATE TRIGGER relay_envelope_changed AFTER UPDATE ON relay_envelopes BEGIN
    INSERT INTO relay_queued_sums (from_id, to_id, envelopes, bytes)
    VALUES (NEW.from_id, NEW.to_id, 1, octet_length(NEW.sealed) + octet_length(NEW.kind)
            + 3 * octet_length(NEW.report_id) + 256)
    ON CONFLICT (from_id, to_id) DO UPDATE
    SET envelopes = envelopes + 1, bytes = bytes + excluded.bytes;
    UPDATE relay_queued_sums
    SET envelopes = envelopes - 1, bytes = bytes - (octet_length(OLD.sealed)
        + octet_length(OLD.kind) + 3 * octet_length(OLD.report_id) + 256)
    WHERE from_id = OLD.from_id AND to_id = OLD.to_id;
    DELETE FROM relay_queued_sums
    WHERE from_id = OLD.from_id AND to_id = OLD.to_id AND envelopes <= 0;
END;
CREATE TRIGGER relay_take_added AFTER INSERT ON relay_audio BEGIN
    INSERT INTO relay_held_sums (from_id, takes, bytes)
    VALUES (NEW.from_id, 1, MAX(NEW.bytes, 0) + 3 * (octet_length(NEW.report_id)
            + octet_length(NEW.take_id) + octet_length(NEW.digest)) + 256)
    ON CONFLICT (from_id) DO UPDATE SET takes = takes + 1, bytes = bytes + excluded.bytes;
END;
CREATE TRIGGER relay_take_removed AFTER DELETE ON relay_audio BEGIN
    UPDATE relay_held_sums
    SET takes = takes - 1, bytes = bytes - (MAX(OLD.bytes, 0) + 3 * (octet_length(OLD.report_id)
        + octet_length(OLD.take_id) + octet_length(OLD.digest)) + 256)
    WHERE from_id = OLD.from_id;
    DELETE FROM relay_held_sums WHERE from_id = OLD.from_id AND takes <= 0;
END;
CREATE TRIGGER relay_take_changed AFTER UPDATE ON relay_audio BEGIN
    INSERT INTO relay_held_sums (from_id, takes, bytes)
    VALUES (NEW.from_id, 1, MAX(NEW.bytes, 0) + 3 * (octet_length(NEW.report_id)
            + octet_length(NEW.take_id) + octet_length(NEW.digest)) + 256)
    ON CONFLICT (from_id) DO UPDATE SET takes = takes + 1, bytes = bytes + excluded.bytes;
    UPDATE relay_held_sums
    SET takes = takes - 1, bytes = bytes - (MAX(OLD.bytes, 0) + 3 * (octet_length(OLD.report_id)
        + octet_length(OLD.take_id) + octet_length(OLD.digest)) + 256)
    WHERE from_id = OLD.from_id;
    DELETE FROM relay_held_sums WHERE from_id = OLD.from_id AND takes <= 0;
END;
-- The lengths first, apart from the grouping, which would otherwise sort whole rows.
WITH lengths AS MATERIALIZED (
    SELECT from_id, to_id, octet_length(sealed) + octet_length(kind)
        + 3 * octet_length(report_id) + 256 AS bytes
    FROM relay_envelopes)
INSERT INTO relay_queued_sums (from_id, to_id, envelopes, bytes)
SELECT from_id, to_id, count(*), SUM(bytes) FROM lengths GROUP BY from_id, to_id;
INSERT INTO relay_held_sums (from_id, takes, bytes)
SELECT from_id, count(*), SUM(MAX(bytes, 0) + 3 * (octet_length(report_id)
    + octet_length(take_id) + octet_length(digest)) + 256)
FROM relay_audio GROUP BY from_id;
)sql";

// The sums above count with these as they stood when they were made: a change to either needs a
// new schema that makes the triggers again and fills the sums anew.
static_assert(app::kIndexedKeyCopies == 3 && app::kRelayRowBytes == 256);

}  // namespace

const std::array<std::string_view, kSchemaVersion> kSchemaScripts = {kSchema1, kSchema2, kSchema3,
                                                                     kSchema4, kSchema5};

}  // namespace velmarin::infra
