/*
 * Runs each registry call as one SQL statement through the shared store and turns rows back into
 * domain devices. enrol and re_enrol draw a random secret, write only its digest and return the
 * text, while check_secret hashes what is presented and compares the digests. get and check_secret
 * use run_reading, the other calls run_blocking. Store errors go back to the caller, and re_enrol
 * and set_status also report an update that matched no row, through changed_one.
 */
#include "infra/store/devices.hpp"

#include <openssl/sha.h>

#include <array>

#include "domain/text_forms.hpp"
#include "infra/random.hpp"
#include "infra/store/rows.hpp"
#include "infra/store/store.hpp"

namespace velmarin::infra {

namespace {

using domain::StoreError;
template <typename T>
using Result = std::expected<T, StoreError>;

// The columns every reading statement selects, in the order device_from_row reads them.
const std::string kColumns =
    "id, hwid, name, user_hint, status, enrolled_at, last_seen_at, client_version";

constexpr std::string_view kInsert =
    "INSERT INTO devices (id, hwid, name, user_hint, status, secret_hash, enrolled_at, "
    "client_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
// One statement swaps the digest and makes the device active again, so the old secret stops
// matching in the same step; name, hint and enrolment time stay.
constexpr std::string_view kReEnrol =
    "UPDATE devices SET secret_hash = ?2, status = 'active' WHERE id = ?1";
constexpr std::string_view kSecretHash = "SELECT secret_hash FROM devices WHERE id = ?1";
// Built at start-up from kColumns, which has to be defined above it: strings like these in one
// source file are initialised in the order they are written.
const std::string kGet = "SELECT " + kColumns + " FROM devices WHERE id = ?1";
const std::string kByHwid = "SELECT " + kColumns + " FROM devices WHERE hwid = ?1";
const std::string kList = "SELECT " + kColumns + " FROM devices ORDER BY enrolled_at DESC";
constexpr std::string_view kCountActive = "SELECT count(*) FROM devices WHERE status = 'active'";
constexpr std::string_view kSetStatus = "UPDATE devices SET status = ?2 WHERE id = ?1";
// A null ?3 makes coalesce fall back to the stored version, so a call without a version does not
// erase the last known one.
constexpr std::string_view kTouch =
    "UPDATE devices SET last_seen_at = ?2, client_version = coalesce(?3, client_version) "
    "WHERE id = ?1";

// Reads by position, so a column added or moved in kColumns must be added or moved here too.
// Column 6, for example, is last_seen_at, which may be null and then gives none.
domain::Device device_from_row(sql::Row& row) {
    auto last_seen = row.optional_integer(6);
    return domain::Device{
        .id = domain::DeviceId(row.text(0)),
        .hwid = row.text(1),
        .name = row.text(2),
        .user_hint = row.text(3),
        .status = domain::parse_device_status(row.text(4)),
        .enrolled_at = rows::moment(row.integer(5)),
        .last_seen_at = last_seen ? std::optional(rows::moment(*last_seen)) : std::nullopt,
        .client_version = row.optional_text(7),
    };
}

// A random (version 4) UUID in its 36-character lowercase form.
Result<std::string> new_device_id() {
    // Sixteen bytes give 32 hex digits. Byte 6 gets the version in its high half (0xA7 becomes
    // 0x47) and byte 8 the variant in its top two bits (0xFF becomes 0xBF).
    auto bytes = random_bytes(16);
    if (!bytes) {
        return std::unexpected(StoreError::unavailable(bytes.error()));
    }
    (*bytes)[6] = static_cast<std::uint8_t>(((*bytes)[6] & 0x0F) | 0x40);
    (*bytes)[8] = static_cast<std::uint8_t>(((*bytes)[8] & 0x3F) | 0x80);
    const std::string hex = domain::lower_hex(*bytes);
    // Cuts of 8, 4, 4, 4 and 12 digits with four hyphens between them make the 36 characters.
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
}

Result<std::string> new_device_secret() {
    auto secret = random_hex(32);
    if (!secret) {
        return std::unexpected(StoreError::unavailable(secret.error()));
    }
    return std::move(*secret);
}

// Every byte is looked at, whatever the first difference: the time says nothing about the digest.
bool same_digest(std::string_view stored, std::string_view presented) {
    if (stored.size() != presented.size()) {
        return false;
    }
    // Gathers the differing bits with OR, so a mismatch once seen cannot be cleared: 'a' against
    // 'c' leaves 0x02, and equal bytes after it keep it there.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        difference |= static_cast<unsigned char>(stored[i] ^ presented[i]);
    }
    return difference == 0;
}

// Turns a count of changed rows into success or an error: a store error passes through, and 0
// means that no row has this id.
Result<void> changed_one(const Result<std::uint64_t>& changed, const domain::DeviceId& id) {
    if (!changed) {
        return std::unexpected(changed.error());
    }
    if (*changed == 0) {
        return std::unexpected(StoreError::no_such_device(id));
    }
    return {};
}

}  // namespace

// Hashes the characters as given, without decoding the hexadecimal, so the same secret written in
// capitals gives another digest.
std::string secret_digest(std::string_view secret) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), digest.data());
    return domain::lower_hex(digest);
}

Result<app::EnrolledDevice> StoredDevices::enrol(app::NewDevice device) {
    auto id = new_device_id();
    if (!id) {
        return std::unexpected(id.error());
    }
    auto secret = new_device_secret();
    if (!secret) {
        return std::unexpected(secret.error());
    }
    app::EnrolledDevice enrolled{
        .device =
            domain::Device{
                .id = domain::DeviceId(*id),
                .hwid = std::move(device.hwid),
                .name = std::move(device.name),
                .user_hint = std::move(device.user_hint),
                .status = domain::DeviceStatus::Active,
                .enrolled_at = std::chrono::floor<std::chrono::seconds>(device.now),
                .last_seen_at = std::nullopt,
                .client_version = std::move(device.client_version),
            },
        .secret = std::move(*secret),
    };
    // The text fields were moved out of device into enrolled, so the insert must read them from d;
    // device.now was only copied and can still be used.
    const auto& d = enrolled.device;
    const std::string digest = secret_digest(enrolled.secret);
    auto inserted = store_->run_blocking([&](sql::Connection& connection) {
        return connection.execute(
            kInsert, {domain::show_id(d.id), d.hwid, d.name, d.user_hint,
                      domain::to_string(d.status), digest, rows::seconds(device.now),
                      d.client_version ? sql::Param(*d.client_version) : sql::Param(nullptr)});
    });
    // On a failed insert the new id and secret are discarded, so the caller never gets credentials
    // that have no row.
    if (!inserted) {
        return std::unexpected(inserted.error());
    }
    return enrolled;
}

Result<std::string> StoredDevices::re_enrol(const domain::DeviceId& id) {
    auto secret = new_device_secret();
    if (!secret) {
        return std::unexpected(secret.error());
    }
    const std::string digest = secret_digest(*secret);
    auto changed = store_->run_blocking([&](sql::Connection& connection) {
        return connection.execute(kReEnrol, {domain::show_id(id), digest});
    });
    if (auto one = changed_one(changed, id); !one) {
        return std::unexpected(one.error());
    }
    return std::move(*secret);
}

// An unknown id answers false, the same as a wrong secret, and not an error. The status is not
// looked at, so true says only that the secret matches.
Result<bool> StoredDevices::check_secret(const domain::DeviceId& id, std::string_view secret) {
    const std::string presented = secret_digest(secret);
    auto stored = store_->run_reading([&](sql::Connection& connection) {
        return connection.query_one(kSecretHash, {domain::show_id(id)},
                                    [](sql::Row& row) { return row.text(0); });
    });
    if (!stored) {
        return std::unexpected(stored.error());
    }
    return *stored && same_digest(**stored, presented);
}

// The reads of a sign-in go on the reader: another workstation's sign-in committing does not hold
// them up while its commit is synced to the disk.
Result<std::optional<domain::Device>> StoredDevices::get(const domain::DeviceId& id) {
    return store_->run_reading([&](sql::Connection& connection) {
        return connection.query_one(kGet, {domain::show_id(id)}, device_from_row);
    });
}

Result<std::optional<domain::Device>> StoredDevices::find_by_hwid(std::string_view hwid) {
    return store_->run_blocking([&](sql::Connection& connection) {
        return connection.query_one(kByHwid, {hwid}, device_from_row);
    });
}

Result<std::vector<domain::Device>> StoredDevices::list() {
    return store_->run_blocking([&](sql::Connection& connection) {
        return connection.query_all(kList, {}, device_from_row);
    });
}

Result<std::uint64_t> StoredDevices::count_active() {
    auto counted = store_->run_blocking([&](sql::Connection& connection) {
        return connection.query_one(kCountActive, {}, [](sql::Row& row) { return row.integer(0); });
    });
    if (!counted) {
        return std::unexpected(counted.error());
    }
    // An absent or negative value becomes 0 before the cast, which would otherwise turn -1 into a
    // huge count.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(counted->value_or(0), 0));
}

Result<void> StoredDevices::set_status(const domain::DeviceId& id, domain::DeviceStatus status) {
    auto changed = store_->run_blocking([&](sql::Connection& connection) {
        return connection.execute(kSetStatus, {domain::show_id(id), domain::to_string(status)});
    });
    return changed_one(changed, id);
}

// Unlike in set_status, an id without a row is not an error here: only a failed statement is
// reported.
Result<void> StoredDevices::touch(const domain::DeviceId& id,
                                  const std::optional<std::string>& client_version,
                                  std::chrono::system_clock::time_point now) {
    auto changed = store_->run_blocking([&](sql::Connection& connection) {
        return connection.execute(
            kTouch, {domain::show_id(id), rows::seconds(now),
                     client_version ? sql::Param(*client_version) : sql::Param(nullptr)});
    });
    if (!changed) {
        return std::unexpected(changed.error());
    }
    return {};
}

}  // namespace velmarin::infra
