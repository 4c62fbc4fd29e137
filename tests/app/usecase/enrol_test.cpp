/*
 * Checks the life of a workstation in Enrol: enrolling with a code, signing in with the secret it
 * was given, enrolling again, being revoked and being listed. The use case runs over fake ports,
 * and tests compare both the returned value or error and the audit events left behind. Time comes
 * from a clock the tests move by hand, because repeated wrong codes and wrong secrets are recorded
 * at most once a minute. That limit is kept in the Enrol object, while workstations and audit
 * events live in the ports and outlast it.
 */
#include "app/usecase/enrol.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/admin_password_fake.hpp"
#include "fakes/audit_fake.hpp"
#include "fakes/clock_fake.hpp"
#include "fakes/deployment_fake.hpp"
#include "fakes/identity_fake.hpp"

namespace {

using namespace std::chrono_literals;
using velmarin::app::AuditEvent;
using velmarin::app::Enrol;
using velmarin::app::EnrolmentRequest;
using velmarin::app::first_characters;
using velmarin::app::testing::FakeAdminPassword;
using velmarin::app::testing::FakeClock;
using velmarin::app::testing::FakeDeployment;
using velmarin::app::testing::FakeDeviceRegistry;
using velmarin::app::testing::FakeTokenAuthority;
using velmarin::app::testing::RecordingAuditLog;
using velmarin::domain::AuthenticateError;
using velmarin::domain::DeviceId;
using velmarin::domain::DeviceStatus;
using velmarin::domain::EnrolError;
using velmarin::domain::StoreError;
using velmarin::domain::Subject;
using velmarin::domain::TokenError;
using Op = FakeDeviceRegistry::Op;

// Both the deployment's code and the default in request(), so a request is valid unless a test
// passes another code.
constexpr auto kCode = "ABCD-EFGH-JKLM";
constexpr auto kRefused = "enrolment-refused";

// The ports are shared pointers held by both the fixture and the use case, so a test can break a
// port or move the clock between two calls.
class Enrolment : public ::testing::Test {
  protected:
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeDeviceRegistry> devices = std::make_shared<FakeDeviceRegistry>();
    std::shared_ptr<FakeTokenAuthority> tokens = std::make_shared<FakeTokenAuthority>();
    std::shared_ptr<FakeDeployment> deployment =
        std::make_shared<FakeDeployment>("4f1c2d7e-0000-4000-8000-000000000001", kCode);
    std::shared_ptr<FakeAdminPassword> password =
        std::make_shared<FakeAdminPassword>("correct horse battery");
    std::shared_ptr<RecordingAuditLog> audit = std::make_shared<RecordingAuditLog>();

    // Must stay below the ports, because fresh() reads them while this member is being
    // initialised.
    std::unique_ptr<Enrol> enrol = fresh();

    // A new use case over the same ports, as after a restart of the server.
    std::unique_ptr<Enrol> fresh() {
        // Whatever the old use case remembered is lost, while the workstations, the audit log and
        // the clock carry on.
        return std::make_unique<Enrol>(devices, tokens, deployment, password, audit, clock);
    }

    // Reads the clock at the moment of the call, so a request built after advancing the clock
    // carries the later time.
    EnrolmentRequest request(std::string hwid, std::string code = kCode) const {
        return EnrolmentRequest{std::move(code), std::move(hwid),      "Reception PC",
                                "Dr. Okafor",    std::string("2.4.0"), clock->now()};
    }
};

// Follows one workstation from its first enrolment to a token, using the id and secret that
// enrolment returned.
TEST_F(Enrolment, ANewWorkstationEnrolsAndSignsInWithItsSecret) {
    auto enrolled = enrol->enrol(request("hw-1"));

    ASSERT_TRUE(enrolled);
    EXPECT_EQ(audit->events(), (std::vector<AuditEvent>{{"enrolled", enrolled->id, "hw-1"}}));
    const auto stored = devices->device(enrolled->id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name, "Reception PC");
    EXPECT_EQ(stored->user_hint, "Dr. Okafor");
    EXPECT_EQ(stored->client_version, "2.4.0");
    // The stored time has whole seconds, so the clock's finer part is cut off before comparing.
    EXPECT_EQ(stored->enrolled_at, std::chrono::floor<std::chrono::seconds>(clock->now()));

    auto token = enrol->authenticate(enrolled->id, enrolled->secret, std::nullopt);
    ASSERT_TRUE(token);
    EXPECT_EQ(tokens->issued(), (std::vector{Subject::device(enrolled->id)}));
    EXPECT_EQ(token->lifetime, 900s);
}

// The hardware id is what ties the second request to the first. It yields the same id with a new
// secret, and the new name, user hint and version are ignored in favour of those stored first.
TEST_F(Enrolment, AKnownWorkstationEnrolsAgainUnderItsIdAndItsOldSecretStopsWorking) {
    auto first = enrol->enrol(request("hw-1"));
    ASSERT_TRUE(first);
    auto again = request("hw-1");
    again.device_name = "Renamed PC";
    again.user_hint = "someone else";
    again.client_version = "9.9.9";

    auto second = enrol->enrol(again);

    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, first->id);
    EXPECT_NE(second->secret, first->secret);
    EXPECT_EQ(audit->events().back(), (AuditEvent{"re-enrolled", first->id, ""}));
    EXPECT_EQ(enrol->authenticate(first->id, first->secret, std::nullopt).error(),
              AuthenticateError::not_recognised());
    // No version is given at sign-in, so the check of the stored version below still shows the one
    // from the first enrolment.
    EXPECT_TRUE(enrol->authenticate(second->id, second->secret, std::nullopt));
    const auto stored = devices->device(first->id);
    EXPECT_EQ(stored->name, "Reception PC");
    EXPECT_EQ(stored->user_hint, "Dr. Okafor");
    EXPECT_EQ(stored->client_version, "2.4.0");
}

// The request has two faults, a wrong code and no administrator. The error names the
// administrator, which fixes the order of the checks.
TEST_F(Enrolment, NoWorkstationEnrolsBeforeThereIsAnAdministratorEvenWithAWrongCode) {
    // An empty optional takes the password away, which is how these tests describe a server
    // without an administrator.
    password->reset(std::nullopt);

    auto refused = enrol->enrol(request("hw-1", "WRONG"));

    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), EnrolError::no_administrator());
    EXPECT_TRUE(devices->list()->empty());
    EXPECT_EQ(audit->events(),
              (std::vector<AuditEvent>{
                  {kRefused, std::nullopt,
                   "this server has no administrator yet; ask whoever looks after it to set its "
                   "admin password (hwid hw-1)"}}));
}

// The two refusals are one second apart and both are recorded, so the once-a-minute limit on wrong
// codes does not cover revoked workstations.
TEST_F(Enrolment, ARevokedWorkstationCannotEnrolAgainAndEveryRefusalIsRecorded) {
    auto enrolled = enrol->enrol(request("hw-1"));
    ASSERT_TRUE(enrolled);
    ASSERT_TRUE(enrol->revoke(enrolled->id));

    // The code is correct here, so the revocation is the sole reason for the refusal.
    auto refused = enrol->enrol(request("hw-1"));
    clock->advance(1s);
    auto refused_again = enrol->enrol(request("hw-1"));

    ASSERT_FALSE(refused);
    ASSERT_FALSE(refused_again);
    EXPECT_EQ(refused.error(), EnrolError::revoked());
    EXPECT_EQ(devices->device(enrolled->id)->status, DeviceStatus::Revoked);
    EXPECT_EQ(audit->count(kRefused), 2U);
    EXPECT_EQ(
        audit->events().back(),
        (AuditEvent{kRefused, std::nullopt, "this workstation has been revoked (hwid hw-1)"}));
}

// Breaks first the lookup by hardware id, then the write. Both refusals happen at the same clock
// time and both are recorded, so store failures are not held to once a minute either.
TEST_F(Enrolment, StoreFailuresAreReturnedAndRecordedEveryTime) {
    const auto broken = StoreError::unavailable("database disk image is malformed");
    for (auto op : {Op::FindByHwid, Op::Enrol}) {
        // A new registry for each operation keeps the first failure from hiding the second. The
        // audit log is shared, which is why the final count is 2.
        auto registry = std::make_shared<FakeDeviceRegistry>();
        registry->fail(op, broken);
        Enrol use_case(registry, tokens, deployment, password, audit, clock);

        auto refused = use_case.enrol(request("hw-1"));

        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), EnrolError::from_store(broken));
        EXPECT_EQ(
            audit->events().back(),
            (AuditEvent{kRefused, std::nullopt, "database disk image is malformed (hwid hw-1)"}));
    }
    EXPECT_EQ(audit->count(kRefused), 2U);
}

// Offsets in seconds from the first attempt, and whether each is a wrong code or a missing
// administrator.
struct Attempt {
    double at;
    // The code sent is wrong in either case. True therefore leads to a wrong-code refusal and
    // false to a missing-administrator one.
    bool administrator;
};

struct GateCase {
    const char* name;
    std::vector<Attempt> attempts;
    // How many refusals must reach the audit log, out of all the attempts, every one of which is
    // refused.
    std::size_t recorded;
};

// Each timeline gets its own fixture, so no earlier recording carries over into it.
class EnrolmentGate : public Enrolment, public ::testing::WithParamInterface<GateCase> {};

TEST_P(EnrolmentGate, RecordsWrongCodesAndMissingAdministratorsOnceAMinuteBetweenThem) {
    const auto start = clock->now();
    for (const auto& attempt : GetParam().attempts) {
        password->reset(attempt.administrator ? std::optional<std::string>("correct horse ba")
                                              : std::nullopt);
        // Offsets such as 59.9 are fractions, so they are converted to the clock's own unit. They
        // are set from the start rather than added up, which lets a timeline run backwards.
        clock->set(start + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                               std::chrono::duration<double>(attempt.at)));
        ASSERT_FALSE(enrol->enrol(request("hw-x", "WRONG")));
    }
    EXPECT_EQ(audit->count(kRefused), GetParam().recorded);
}

// A minute is counted from the last recorded refusal, not from the last attempt: the stream
// records those at 0, 60 and 120, and the ones between do not push the next one back. Exactly 60
// seconds is enough, 59.9 is not. Both kinds of refusal share one limit, so a missing
// administrator at 10 is silent after a wrong code at 0. With the clock set back, 100 is recorded,
// 50 lies before it and counts as due, and 51 comes one second later and is silent, giving 2.
INSTANTIATE_TEST_SUITE_P(
    Timelines, EnrolmentGate,
    ::testing::Values(
        GateCase{"WithinTheMinute", {{0, true}, {30, true}, {59.9, true}}, 1},
        GateCase{"AgainAtSixtySeconds", {{0, true}, {30, true}, {59.9, true}, {60, true}}, 2},
        GateCase{
            "AStreamIsRecordedEveryMinute",
            {{0, true}, {20, true}, {40, true}, {60, true}, {80, true}, {100, true}, {120, true}},
            3},
        GateCase{"NoAdministratorShortlyAfterAWrongCode", {{0, true}, {10, false}}, 1},
        GateCase{"WrongCodeShortlyAfterNoAdministrator", {{0, false}, {59, true}, {60, true}}, 2},
        GateCase{"ClockSetBackCountsAsDue", {{100, true}, {50, true}, {51, true}}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// One second apart, the second refusal would be silent in the same use case. It is recorded
// because the new one has no memory of the first.
TEST_F(Enrolment, AfterARestartTheFirstWrongCodeIsRecordedAgain) {
    ASSERT_FALSE(enrol->enrol(request("hw-1", "WRONG")));
    clock->advance(1s);
    enrol = fresh();

    ASSERT_FALSE(enrol->enrol(request("hw-1", "WRONG")));

    EXPECT_EQ(audit->count(kRefused), 2U);
}

// The cut must count characters, since the id mixes widths: 128 characters are 32 of each kind, or
// 32 * (1 + 2 + 3 + 4) = 320 bytes, while the whole id has 750.
TEST_F(Enrolment, ARefusedHardwareIdIsRecordedCutTo128CharactersNotBytes) {
    // 300 characters of one, two, three and four bytes each.
    std::string hwid;
    std::string first_128;
    const std::vector<std::string> characters{"a", "\u00e9", "\u20ac", "\U0001F600"};
    for (int i = 0; i < 300; ++i) {
        hwid += characters[i % 4];
        // Collects the expected text alongside the full one, taking whole characters so that it
        // cannot end inside one.
        if (i < 128) {
            first_128 += characters[i % 4];
        }
    }

    auto refused = enrol->enrol(request(hwid, "WRONG"));

    ASSERT_FALSE(refused);
    EXPECT_EQ(audit->events(),
              (std::vector<AuditEvent>{
                  {kRefused, std::nullopt,
                   "that is not this server's enrolment code (hwid " + first_128 + ")"}}));

    clock->advance(60s);
    auto enrolled = enrol->enrol(request(hwid));
    ASSERT_TRUE(enrolled);
    // A successful enrolment records the hardware id in full; the cut applies to the refusal text.
    EXPECT_EQ(audit->events().back(), (AuditEvent{"enrolled", enrolled->id, hwid}));
}

// The count is in characters, whatever number of bytes each one takes.
struct CutCase {
    const char* name;
    std::string text;
    std::size_t count;
    std::string expected;
};

// Needs no ports, because first_characters works on its arguments alone.
class CharacterCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(CharacterCut, NeverFallsInsideACharacter) {
    EXPECT_EQ(first_characters(GetParam().text, GetParam().count), GetParam().expected);
}

// In "ab" followed by a four-byte character and "c", a count of 3 keeps that character whole and
// returns 6 bytes. The text of the broken case is split into two literals because "b" is a hex
// digit and would otherwise be read as part of the escape before it. There, a count of 1 keeps "a"
// with both stray bytes and stops at "b".
INSTANTIATE_TEST_SUITE_P(
    Texts, CharacterCut,
    ::testing::Values(CutCase{"Empty", "", 3, ""}, CutCase{"Shorter", "ab", 3, "ab"},
                      CutCase{"Exactly", "abc", 3, "abc"}, CutCase{"Longer", "abcd", 3, "abc"},
                      CutCase{"Zero", "abc", 0, ""},
                      CutCase{"FourByteAtTheEdge", "ab\U0001F600c", 3, "ab\U0001F600"},
                      CutCase{"TwoByteJustOutside", "abc\u00e9", 3, "abc"},
                      // Stray continuation bytes stay with the character before them.
                      CutCase{"BrokenBytes",
                              "a\x80\x80"
                              "b",
                              1, "a\x80\x80"}),
    [](const auto& info) { return std::string(info.param.name); });

// An unknown workstation, a revoked one with its right secret and a wrong secret look alike.
TEST_F(Enrolment, SignInsThatFailLookAlikeAndOnlyAWrongSecretIsRecorded) {
    auto active = enrol->enrol(request("hw-active"));
    auto revoked = enrol->enrol(request("hw-revoked"));
    ASSERT_TRUE(active && revoked);
    ASSERT_TRUE(enrol->revoke(revoked->id));
    // Taken after the enrolments and the revocation, so that the events counted from here on come
    // from the sign-ins alone.
    const auto before = audit->events().size();

    auto unknown = enrol->authenticate(DeviceId("device-99"), "secret-1", std::nullopt);
    // The secret is the right one, so the revoked status alone makes this fail.
    auto revoked_sign_in = enrol->authenticate(revoked->id, revoked->secret, std::nullopt);
    // Checked before the wrong secret is tried, which pins the one new event to that last attempt.
    ASSERT_EQ(audit->events().size(), before);
    // Uses a secret that was issued to another workstation, showing that a secret is good for its
    // own id and no other.
    auto wrong = enrol->authenticate(active->id, revoked->secret, std::nullopt);

    for (const auto* failed : {&unknown, &revoked_sign_in, &wrong}) {
        ASSERT_FALSE(*failed);
        EXPECT_EQ(failed->error(), AuthenticateError::not_recognised());
        EXPECT_EQ(to_string(failed->error()), "the workstation was not recognised");
    }
    EXPECT_EQ(audit->events().back(), (AuditEvent{"secret-rejected", active->id, ""}));
    EXPECT_EQ(audit->events().size(), before + 1);
    // No failed sign-in may issue a token or note a visit.
    EXPECT_TRUE(tokens->issued().empty());
    EXPECT_TRUE(devices->touches().empty());
}

// Each workstation has its own minute, so a wrong secret for the second is recorded half a second
// after one for the first.
TEST_F(Enrolment, WrongSecretsAreRecordedOnceAMinutePerWorkstation) {
    auto one = enrol->enrol(request("hw-1"));
    auto two = enrol->enrol(request("hw-2"));
    ASSERT_TRUE(one && two);
    // A failed assertion inside a lambda leaves the lambda and not the test, so the counts below
    // are still checked.
    const auto wrong = [&](const DeviceId& id) {
        ASSERT_FALSE(enrol->authenticate(id, "not-the-secret", std::nullopt));
    };
    const auto rejected = [&] { return audit->count("secret-rejected"); };

    wrong(one->id);
    clock->advance(500ms);
    wrong(two->id);
    EXPECT_EQ(rejected(), 2U);
    // Now 30.5 s after the first rejection, still within its minute.
    clock->advance(30s);
    wrong(one->id);
    EXPECT_EQ(rejected(), 2U);
    clock->advance(29s);  // 59.5 s after the first
    wrong(one->id);
    EXPECT_EQ(rejected(), 2U);
    clock->advance(500ms);  // 60 s
    wrong(one->id);
    EXPECT_EQ(rejected(), 3U);
    // The last recorded time now lies in the future. It counts as due, as otherwise rejections
    // would go unrecorded until the clock caught up.
    clock->advance(-10min);  // the clock was set back
    wrong(one->id);
    EXPECT_EQ(rejected(), 4U);
}

// Noting the visit is secondary: its failure must not cost the workstation its token.
TEST_F(Enrolment, ASignInStillGetsItsTokenWhenTheVisitCannotBeNoted) {
    auto enrolled = enrol->enrol(request("hw-1"));
    ASSERT_TRUE(enrolled);
    devices->fail(Op::Touch, StoreError::unavailable("database is locked"));

    auto token = enrol->authenticate(enrolled->id, enrolled->secret, std::nullopt);

    ASSERT_TRUE(token);
    EXPECT_EQ(token->token, "token-for-device:" + enrolled->id.text());
    // The fake lists the attempt although it failed, which proves that the visit was tried and not
    // skipped.
    EXPECT_EQ(devices->touches().size(), 1U);
}

// A sign-in without a version leaves the stored 2.4.0 alone, and one with a version replaces it by
// 2.5.0.
TEST_F(Enrolment, ASignInNotesTheVisitWithTheVersionAsGivenAndTheClocksTime) {
    auto enrolled = enrol->enrol(request("hw-1"));
    ASSERT_TRUE(enrolled);
    // Moves the clock away from the enrolment time, so a visit noted with the old time would fail
    // the check below.
    clock->advance(90min);

    ASSERT_TRUE(enrol->authenticate(enrolled->id, enrolled->secret, std::nullopt));
    EXPECT_EQ(devices->device(enrolled->id)->client_version, "2.4.0");
    ASSERT_TRUE(enrol->authenticate(enrolled->id, enrolled->secret, std::string("2.5.0")));

    const auto touches = devices->touches();
    ASSERT_EQ(touches.size(), 2U);
    EXPECT_EQ(touches[0].client_version, std::nullopt);
    EXPECT_EQ(touches[1].client_version, "2.5.0");
    EXPECT_EQ(touches[1].now, clock->now());
    EXPECT_EQ(devices->device(enrolled->id)->client_version, "2.5.0");
}

// Unlike a wrong secret, a fault in the token authority or the store keeps its own error, so that
// it is not mistaken for an unrecognised workstation.
TEST_F(Enrolment, FailuresBehindASignInAreReportedAsThemselves) {
    auto enrolled = enrol->enrol(request("hw-1"));
    ASSERT_TRUE(enrolled);
    const auto broken = StoreError::unavailable("database is locked");

    tokens->fail(TokenError::unavailable("the signing key could not be read"));
    auto no_token = enrol->authenticate(enrolled->id, enrolled->secret, std::nullopt);
    ASSERT_FALSE(no_token);
    EXPECT_EQ(to_string(no_token.error()), "the signing key could not be read");
    EXPECT_EQ(no_token.error().kind, AuthenticateError::Kind::Token);
    // The secret was right, yet no visit was noted: that step waits until a token has been issued.
    EXPECT_TRUE(devices->touches().empty());

    // Covers both store calls made before a sign-in is accepted, fetching the workstation and
    // checking its secret.
    for (auto op : {Op::Get, Op::CheckSecret}) {
        devices->fail(op, broken);
        auto failed = enrol->authenticate(enrolled->id, enrolled->secret, std::nullopt);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), AuthenticateError::from_store(broken));
    }
}

// The store's error is passed on with its text, and the audit event is left out because nothing
// was revoked.
TEST_F(Enrolment, RevokingAnUnknownWorkstationFailsAndRecordsNothing) {
    auto revoked = enrol->revoke(DeviceId("ghost"));

    ASSERT_FALSE(revoked);
    EXPECT_EQ(to_string(revoked.error()), "no device ghost");
    EXPECT_EQ(revoked.error(),
              EnrolError::from_store(StoreError::no_such_device(DeviceId("ghost"))));
    EXPECT_TRUE(audit->events().empty());
}

// Revoking a workstation that is already revoked succeeds and is recorded again, with no time
// limit between the two events.
TEST_F(Enrolment, RevokingTwiceRecordsBothAndTheWorkstationCanNoLongerSignIn) {
    auto enrolled = enrol->enrol(request("hw-1"));
    ASSERT_TRUE(enrolled);

    ASSERT_TRUE(enrol->revoke(enrolled->id));
    ASSERT_TRUE(enrol->revoke(enrolled->id));

    EXPECT_EQ(audit->count("revoked"), 2U);
    EXPECT_EQ(audit->events().back(), (AuditEvent{"revoked", enrolled->id, ""}));
    EXPECT_EQ(enrol->authenticate(enrolled->id, enrolled->secret, std::nullopt).error(),
              AuthenticateError::not_recognised());
}

TEST_F(Enrolment, TheListHoldsEveryWorkstationNewestFirstOrTheStoresError) {
    auto first = enrol->enrol(request("hw-1"));
    // Sets the enrolment times apart, as stored times have whole seconds and the order could not
    // be told from equal ones.
    clock->advance(1h);
    auto second = enrol->enrol(request("hw-2"));
    ASSERT_TRUE(first && second);
    // The older workstation is revoked to show that it stays in the list, with its status changed.
    ASSERT_TRUE(enrol->revoke(first->id));

    auto listed = enrol->list_devices();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2U);
    EXPECT_EQ((*listed)[0].id, second->id);
    EXPECT_EQ((*listed)[1].id, first->id);
    EXPECT_EQ((*listed)[1].status, DeviceStatus::Revoked);

    // A store failure must come back as an error, not as an empty list that would look like a
    // server without workstations.
    devices->fail(Op::List, StoreError::unavailable("database is locked"));
    auto failed = enrol->list_devices();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              EnrolError::from_store(StoreError::unavailable("database is locked")));
}

}  // namespace
