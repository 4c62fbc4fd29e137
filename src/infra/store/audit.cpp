#include "infra/store/audit.hpp"

#include "domain/log.hpp"
#include "infra/store/rows.hpp"
#include "infra/store/store.hpp"

namespace velmarin::infra {

namespace {

constexpr std::string_view kInsert =
    "INSERT INTO audit (at, event, device_id, detail) VALUES (?1, ?2, ?3, ?4)";
// The id comes with each row so a reader can tell the writing order.
constexpr std::string_view kRecent =
    "SELECT id, at, event, device_id, detail FROM audit ORDER BY id DESC LIMIT ?1";
// Keeps what is both young enough and among the newest `keep` rows by id; with keep 0 the inner
// selection is empty and only the age rule applies.
constexpr std::string_view kPrune =
    "DELETE FROM audit                      WHERE at < ?1                         OR id <= "
    "(SELECT MIN(id) FROM (SELECT id FROM audit ORDER BY id DESC LIMIT ?2)) - 1";

app::AuditRecord record_from_row(sql::Row& row) {
    auto device = row.optional_text(3);
    return app::AuditRecord{
        .id = row.integer(0),
        .at = rows::moment(row.integer(1)),
        .event = row.text(2),
        .device = device ? std::optional(domain::DeviceId(std::move(*device))) : std::nullopt,
        .detail = row.text(4),
    };
}

}  // namespace

void StoredAudit::record(app::AuditEvent event) {
    const std::int64_t at = rows::seconds(clock_->now());
    auto written = store_->run_blocking([&](sql::Connection& connection) {
        return connection.execute(
            kInsert,
            {at, event.event,
             event.device ? sql::Param(domain::show_id(*event.device)) : sql::Param(nullptr),
             event.detail});
    });
    if (!written) {
        domain::log::error("velmarin_infra::store::audit", "an audit record could not be written",
                           {{"event", event.event}, {"error", to_string(written.error())}});
    }
}

std::expected<std::vector<app::AuditRecord>, domain::StoreError> StoredAudit::recent(
    std::uint32_t limit) {
    return store_->run_blocking([&](sql::Connection& connection) {
        return connection.query_all(kRecent, {std::int64_t{limit}}, record_from_row);
    });
}

std::expected<std::uint64_t, domain::StoreError> StoredAudit::prune(
    std::chrono::system_clock::time_point before, std::uint32_t keep) {
    return store_->run_blocking([&](sql::Connection& connection) {
        return connection.execute(kPrune, {rows::seconds(before), std::int64_t{keep}});
    });
}

}  // namespace velmarin::infra
