#include "infra/store/schema.hpp"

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

}  // namespace

const std::array<std::string_view, kSchemaVersion> kSchemaScripts = {kSchema1, kSchema2, kSchema3,
                                                                     kSchema4};

}  // namespace velmarin::infra
