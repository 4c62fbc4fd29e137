/*
 * Checks how enrolled devices are stored, read back, changed and authenticated, using a store
 * opened in a scratch directory. Enrolment hands out the plain secret while the row holds its
 * digest, so the later secret checks work from the value that enrol() or re_enrol() returned. Most
 * tests enrol through the fixture's helper and then compare what get(), list() or check_secret()
 * report. Odd column values are put in place with direct SQL on the same store, which shows how
 * reading treats rows that the device methods did not write.
 */
#include "infra/store/devices.hpp"

#include <gtest/gtest.h>

#include "infra/store/store.hpp"
#include "tests/infra/store_support.hpp"

namespace velmarin::infra {
namespace {

using namespace std::chrono_literals;
using domain::DeviceId;
using domain::DeviceStatus;
using domain::StoreError;

// Midnight, and so a whole second: it comes back unchanged from a column that keeps no fractions.
const auto kMarch = std::chrono::sys_days{std::chrono::year{2026} / 3 / 2};

// An empty string passes too, so the callers assert the length first.
bool is_lower_hex(const std::string& text) {
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class StoredDevicesTest : public testing::ScratchDir {
  protected:
    void SetUp() override {
        ScratchDir::SetUp();
        store_ = open();
        ASSERT_TRUE(store_);
        devices_ = std::make_shared<StoredDevices>(store_);
    }
    // A failed enrolment is reported as a non-fatal failure and yields a blank device, so the
    // calling test runs on. Tests that expect a refusal call devices_->enrol() directly.
    app::EnrolledDevice enrol(std::string hwid, std::chrono::system_clock::time_point at = kMarch,
                              std::optional<std::string> version = std::nullopt) {
        auto enrolled = devices_->enrol(app::NewDevice{.hwid = std::move(hwid),
                                                       .name = "Reception",
                                                       .user_hint = "Dr. A",
                                                       .client_version = std::move(version),
                                                       .now = at});
        EXPECT_TRUE(enrolled) << (enrolled ? "" : to_string(enrolled.error()));
        return enrolled ? *enrolled : app::EnrolledDevice{};
    }
    // Runs one statement on the store's connection, as another version of the server might.
    void exec(const std::string& statement) {
        ASSERT_TRUE(store_->run_blocking(
            [&](sql::Connection& connection) { return connection.execute(statement); }));
    }
    std::string stored_hash(const DeviceId& id) {
        auto hash = store_->run_blocking([&](sql::Connection& connection) {
            return connection.query_one("SELECT secret_hash FROM devices WHERE id = ?1",
                                        {domain::show_id(id)},
                                        [](sql::Row& row) { return row.text(0); });
        });
        return hash && *hash ? **hash : "<none>";
    }
    std::shared_ptr<Store> store_;
    std::shared_ptr<StoredDevices> devices_;
};

TEST_F(StoredDevicesTest, AnEnrolmentGetsAVersion4IdAndASecretKeptOnlyAsItsDigest) {
    const auto enrolled = enrol("hw-1", kMarch + 1500ms, "2.0.1");
    const std::string id = domain::show_id(enrolled.device.id);
    // Fatal, because the checks below index into the id up to position 23.
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t dash : {8u, 13u, 18u, 23u}) {
        EXPECT_EQ(id[dash], '-') << id;
    }
    // Position 14 holds the version digit of a UUID, and position 19 the variant: its top two bits
    // are 10, which leaves 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    std::string digits = id;
    std::erase(digits, '-');
    EXPECT_TRUE(is_lower_hex(digits)) << id;

    ASSERT_EQ(enrolled.secret.size(), 64u);
    EXPECT_TRUE(is_lower_hex(enrolled.secret));
    EXPECT_EQ(stored_hash(enrolled.device.id), secret_digest(enrolled.secret));
    // A fixed input and result pin the digest function itself. The comparison above uses
    // secret_digest() on one side, so it alone would not notice a change of algorithm that left
    // existing rows unmatched.
    EXPECT_EQ(secret_digest("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    auto read = devices_->get(enrolled.device.id);
    ASSERT_TRUE(read && *read);
    // The device returned by enrol() must equal the one read back, so its time is already cut to
    // whole seconds too: 1500 ms past midnight becomes 1 s.
    EXPECT_EQ(**read, enrolled.device);
    EXPECT_EQ((*read)->enrolled_at, std::chrono::sys_seconds(kMarch + 1s)) << "whole seconds";
    EXPECT_EQ((*read)->status, DeviceStatus::Active);
    EXPECT_EQ((*read)->last_seen_at, std::nullopt);
    EXPECT_EQ((*read)->client_version, "2.0.1");
}

TEST_F(StoredDevicesTest, OnlyTheExactSecretMatchesWhateverTheStatus) {
    const auto enrolled = enrol("hw-1");
    std::string upper = enrolled.secret;
    for (char& c : upper) {
        // The cast matters because std::toupper is undefined for a negative char other than EOF.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    struct Case {
        std::string presented;
        bool matches;
    };
    // A secret made up of digits alone has no upper-case form, so the second case works out its
    // expectation instead of assuming false. The others cover a secret one character short, one
    // with a trailing space and an empty one.
    const Case cases[] = {
        {.presented = enrolled.secret, .matches = true},
        {.presented = upper, .matches = upper == enrolled.secret},
        {.presented = enrolled.secret.substr(0, 63), .matches = false},
        {.presented = enrolled.secret + " ", .matches = false},
        {.presented = "", .matches = false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(devices_->check_secret(enrolled.device.id, c.presented), c.matches)
            << c.presented;
    }
    // An unknown device is a plain mismatch, not an error.
    EXPECT_EQ(devices_->check_secret(DeviceId("unknown"), enrolled.secret), false);

    ASSERT_TRUE(devices_->set_status(enrolled.device.id, DeviceStatus::Revoked));
    // The secret still matches after revocation, so a caller that must turn away revoked devices
    // has to look at the status as well.
    EXPECT_EQ(devices_->check_secret(enrolled.device.id, enrolled.secret), true);
}

TEST_F(StoredDevicesTest, ASignInsReadsGoWhileAnotherStepHoldsTheDatabaseAndSeeItsLastCommit) {
    ASSERT_TRUE(store_->has_reader());
    const auto enrolled = enrol("hw-1");
    ASSERT_TRUE(devices_->set_status(enrolled.device.id, DeviceStatus::Revoked));

    // The result is nested: the outer level is empty if the read had to wait, the next holds the
    // store's success or error, and the innermost tells whether the row exists. Hence the two
    // assertions before the status is read through two dereferences.
    auto device = testing::read_while_database_held(
        *store_, [&] { return devices_->get(enrolled.device.id); });
    ASSERT_TRUE(device) << "the workstation's row waited for the database";
    ASSERT_TRUE(*device && **device);
    // The revocation was committed before the database was held, so a reader still showing Active
    // would be working from stale data.
    EXPECT_EQ((**device)->status, DeviceStatus::Revoked);

    auto matches = testing::read_while_database_held(
        *store_, [&] { return devices_->check_secret(enrolled.device.id, enrolled.secret); });
    ASSERT_TRUE(matches) << "the secret's check waited for the database";
    EXPECT_EQ(*matches, true);
}

TEST_F(StoredDevicesTest, ASecondEnrolmentOfOneMachineIsRefusedAndLeavesOneRow) {
    enrol("hw-1");
    auto second = devices_->enrol(app::NewDevice{.hwid = "hw-1",
                                                 .name = "n",
                                                 .user_hint = "u",
                                                 .client_version = std::nullopt,
                                                 .now = kMarch});
    ASSERT_FALSE(second);
    // SQLite's own message comes through in the error, so the text depends on the table and column
    // names in the schema.
    EXPECT_EQ(second.error(), StoreError::unavailable("UNIQUE constraint failed: devices.hwid"));
    EXPECT_EQ(devices_->list()->size(), 1u);
}

TEST_F(StoredDevicesTest, ReEnrolmentRetiresTheOldSecretAndReactivates) {
    const auto enrolled = enrol("hw-1", kMarch, "1.0");
    ASSERT_TRUE(devices_->set_status(enrolled.device.id, DeviceStatus::Revoked));
    // The id stays the same while the secret is replaced and the status returns to Active. The
    // client version and the first enrolment time are kept.
    auto fresh = devices_->re_enrol(enrolled.device.id);
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, enrolled.secret);
    EXPECT_EQ(devices_->check_secret(enrolled.device.id, enrolled.secret), false);
    EXPECT_EQ(devices_->check_secret(enrolled.device.id, *fresh), true);
    auto read = devices_->get(enrolled.device.id);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->status, DeviceStatus::Active);
    EXPECT_EQ((*read)->client_version, "1.0");
    EXPECT_EQ((*read)->enrolled_at, std::chrono::sys_seconds(kMarch));
}

TEST_F(StoredDevicesTest, UnknownIdsAreNoDeviceForChangesAndNothingForReads) {
    const DeviceId ghost("ghost");
    auto re_enrolled = devices_->re_enrol(ghost);
    ASSERT_FALSE(re_enrolled);
    EXPECT_EQ(to_string(re_enrolled.error()), "no device ghost");
    EXPECT_EQ(devices_->set_status(ghost, DeviceStatus::Revoked),
              std::unexpected(StoreError::no_such_device(ghost)));
    // Unlike the two changes above, touch() on an unknown id succeeds without adding a row, as the
    // empty list below confirms.
    EXPECT_TRUE(devices_->touch(ghost, "1.0", kMarch));
    EXPECT_EQ(devices_->get(ghost).value(), std::nullopt);
    EXPECT_EQ(devices_->find_by_hwid("nothing").value(), std::nullopt);
    EXPECT_EQ(devices_->list()->size(), 0u);
    EXPECT_EQ(devices_->count_active(), 0u);

    const auto enrolled = enrol("hw-1");
    EXPECT_TRUE(devices_->set_status(enrolled.device.id, DeviceStatus::Revoked));
    // Setting a status the device already has counts as success and is not mistaken for a missing
    // device.
    EXPECT_TRUE(devices_->set_status(enrolled.device.id, DeviceStatus::Revoked)) << "twice";
}

TEST_F(StoredDevicesTest, TouchRecordsTheTimeAndAVersionOnlyWhenOneIsGiven) {
    const auto enrolled = enrol("hw-1", kMarch, "1.0");
    // No version means "leave the stored one", so 1.0 must survive while the time moves on.
    ASSERT_TRUE(devices_->touch(enrolled.device.id, std::nullopt, kMarch + 60s));
    auto read = devices_->get(enrolled.device.id);
    EXPECT_EQ((*read)->last_seen_at, std::chrono::sys_seconds(kMarch + 60s));
    EXPECT_EQ((*read)->client_version, "1.0");

    ASSERT_TRUE(devices_->touch(enrolled.device.id, "1.1", kMarch + 120s));
    read = devices_->get(enrolled.device.id);
    EXPECT_EQ((*read)->last_seen_at, std::chrono::sys_seconds(kMarch + 120s));
    EXPECT_EQ((*read)->client_version, "1.1");
}

TEST_F(StoredDevicesTest, OnlyExactlyActiveReadsAsActive) {
    const auto enrolled = enrol("hw-1");
    struct Case {
        const char* stored;
        DeviceStatus read;
    };
    // Any stored text other than the exact word reads as Revoked, so an unknown or misspelt status
    // does not let a device in as active. count_active() has to agree with get() on each of these
    // values.
    const Case cases[] = {
        {.stored = "active", .read = DeviceStatus::Active},
        {.stored = "Active", .read = DeviceStatus::Revoked},
        {.stored = "", .read = DeviceStatus::Revoked},
        {.stored = "suspended", .read = DeviceStatus::Revoked},
        {.stored = "revoked", .read = DeviceStatus::Revoked},
    };
    for (const auto& c : cases) {
        exec(std::string("UPDATE devices SET status = '") + c.stored + "'");
        EXPECT_EQ((*devices_->get(enrolled.device.id))->status, c.read) << c.stored;
        EXPECT_EQ(devices_->count_active(), c.read == DeviceStatus::Active ? 1u : 0u) << c.stored;
    }
}

TEST_F(StoredDevicesTest, TimesBeforeTheEpochAreWrittenAndReadAsTheEpoch) {
    const auto early = enrol("hw-1", std::chrono::system_clock::time_point(-90s));
    EXPECT_EQ((*devices_->get(early.device.id))->enrolled_at, std::chrono::sys_seconds(0s));
    // Writes the negative values straight into the row, so this half tests the clamp on reading by
    // itself, whatever enrol() stored.
    exec("UPDATE devices SET enrolled_at = -5, last_seen_at = -7");
    auto read = devices_->get(early.device.id);
    EXPECT_EQ((*read)->enrolled_at, std::chrono::sys_seconds(0s));
    EXPECT_EQ((*read)->last_seen_at, std::chrono::sys_seconds(0s));
}

TEST_F(StoredDevicesTest, TheListHasTheNewestEnrolmentFirst) {
    // Enrolled out of time order on purpose. Listing by reverse insertion would give middle,
    // young, old, while the enrolment times give young, middle, old.
    const auto old = enrol("hw-old", kMarch);
    const auto young = enrol("hw-young", kMarch + 24h);
    const auto middle = enrol("hw-middle", kMarch + 1h);
    auto listed = devices_->list();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].id, young.device.id);
    EXPECT_EQ((*listed)[1].id, middle.device.id);
    EXPECT_EQ((*listed)[2].id, old.device.id);
    auto found = devices_->find_by_hwid("hw-middle");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->id, middle.device.id);
}

TEST_F(StoredDevicesTest, TextsOfAnyContentAreStoredVerbatimAndOddColumnsFailTheWholeList) {
    static constexpr char kOddStart[] = "x'); DROP TABLE devices; --\n\0\xff";
    // The explicit length keeps the embedded NUL and the byte after it, where building from the
    // pointer alone would stop at the NUL; the minus 1 drops the literal's own terminator. The
    // quote and the SQL text would break a statement that had the value pasted into it.
    const std::string odd = std::string(kOddStart, sizeof kOddStart - 1) + std::string(100000, 'h');
    const auto enrolled = enrol(odd);
    auto found = devices_->find_by_hwid(odd);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->hwid, odd);
    EXPECT_EQ((*found)->id, enrolled.device.id);

    enrol("hw-2");
    // The first row is still readable, but list() returns an error and not a shortened list, so a
    // caller cannot take a partial list for the full one.
    exec("UPDATE devices SET enrolled_at = 'yesterday' WHERE hwid = 'hw-2'");
    auto listed = devices_->list();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind, StoreError::Kind::Unavailable);
}

}  // namespace
}  // namespace velmarin::infra
