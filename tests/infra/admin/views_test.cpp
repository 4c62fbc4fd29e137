/*
 * Pins the exact JSON that the admin view functions produce from app and domain values. A test
 * fills in a value by hand or through a sample helper, passes it to one view function, and
 * compares either the member names or the dumped text with a literal. Member order, null as
 * opposed to left out, number and time formats and JSON escaping are therefore all part of what is
 * checked. Where there are several cases they sit in a table inside one test, with a trace naming
 * the failing row. The last test sends a whole sample overview through the same functions and
 * pretty_json, so a change to a nested view usually has to be made in its own test and there as
 * well.
 */
#include "infra/admin/views.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/admin/replies.hpp"
#include "overview_sample.hpp"

namespace velmarin::infra::admin {
namespace {

using testing::at;
using testing::card_id;
using testing::sample_card;
using testing::sample_model;
using testing::sample_overview;

// The member names in the order they are written.
std::vector<std::string> members(const View& view) {
    // The expected lists in these tests are not alphabetical, so they match only while View
    // iterates its members in the order they were inserted.
    std::vector<std::string> names;
    // Only the top level is walked. Members nested inside "server" or "cards" do not show up in
    // the result.
    for (const auto& [name, value] : view.items()) {
        names.push_back(name);
    }
    return names;
}

using Names = std::vector<std::string>;

// Each row gives the complete list of top-level names, so an extra member fails as surely as a
// missing one. "problems" is expected between "history" and "server" and only when a list could
// not be read; "cards" comes last and only when there is an arrangement. The other ten names are
// written even for a default overview.
TEST(OverviewView, MembersAndWhatIsLeftOutWhenEmpty) {
    struct Case {
        const char* what;
        app::AdminOverview overview;
        Names expected;
    };
    // The copies made from this one each change a single member, so a difference in the expected
    // names can come only from that member.
    auto bare = app::AdminOverview{};
    auto with_problem = bare;
    // Assigning a string puts the member into its failed state: it then holds the reason the
    // records could not be read in place of the records.
    with_problem.history = std::string("the audit table is missing");
    auto with_models_problem = bare;
    with_models_problem.models =
        std::string("the model directory could not be listed: Too many open files");
    auto with_cards = bare;
    // An arrangement without a single card is enough here, because "cards" depends on the
    // arrangement being present and not on what it contains.
    with_cards.cards = app::CardsView{};
    const Case cases[] = {
        {.what = "no problem and no cards",
         .overview = bare,
         .expected = {"deployment", "enrolment_code", "devices", "history", "server", "clients",
                      "announce_to_workstations", "asks_upstream", "models", "can_install_models"}},
        {.what = "an unreadable history",
         .overview = with_problem,
         .expected = {"deployment", "enrolment_code", "devices", "history", "problems", "server",
                      "clients", "announce_to_workstations", "asks_upstream", "models",
                      "can_install_models"}},
        {.what = "a model directory that cannot be listed",
         .overview = with_models_problem,
         .expected = {"deployment", "enrolment_code", "devices", "history", "problems", "server",
                      "clients", "announce_to_workstations", "asks_upstream", "models",
                      "can_install_models"}},
        {.what = "a card arrangement",
         .overview = with_cards,
         .expected = {"deployment", "enrolment_code", "devices", "history", "server", "clients",
                      "announce_to_workstations", "asks_upstream", "models", "can_install_models",
                      "cards"}},
    };
    // The checks in the loop are EXPECT, so one wrong row does not keep the later ones from
    // running.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(members(overview_view(c.overview)), c.expected);
    }
    const auto problem = overview_view(with_problem);
    // An unreadable list keeps its place as an empty array. A reader who wants to tell "no
    // history" from "history could not be read" has to look for an entry in "problems".
    EXPECT_EQ(problem["history"], View::array());
    // A dump without arguments is compact, with no spaces or line breaks, so the literal fixes the
    // spacing and the member order too.
    EXPECT_EQ(problem["problems"].dump(),
              R"([{"about":"history","problem":"the audit table is missing"}])");
    const auto unlisted = overview_view(with_models_problem);
    EXPECT_EQ(unlisted["models"], View::array());
    // "about" carries the name of the overview member that failed, here "models", so one shared
    // list can hold the trouble of several members.
    EXPECT_EQ(unlisted["problems"].dump(),
              R"([{"about":"models","problem":"the model directory could not be listed: )"
              R"(Too many open files"}])");
}

// Two ways of being absent are kept apart. The disk figures, the authority's expiry and the newer
// version stay in the JSON as null when unknown, while "conditions" and "compute" are left out
// altogether when there is nothing to say.
TEST(ServerView, NullsAndOmissions) {
    // These seven names are expected in all three rows. The second row adds "conditions" to them
    // and the third adds "compute".
    const Names always = {"version",          "uptime_seconds",       "disk_free_bytes",
                          "disk_total_bytes", "authority_expires_at", "faults",
                          "newer_version"};
    struct Case {
        const char* what;
        app::ServerFacts facts;
        Names expected;
        const char* nulls;  // the dump of the members that may be null
    };
    // One optional volume feeds both disk members, so an unreadable one gives two nulls. In the
    // last row the free space is 0 and the expiry is at(0): both are known values, and they have
    // to come out as 0 and 1970-01-01T00:00:00Z and not be taken for unknown.
    const Case cases[] = {
        {.what = "nothing known",
         .facts = app::ServerFacts{.version = "1.7.1"},
         .expected = always,
         .nulls = R"([null,null,null,null])"},
        {.what = "an unreadable volume is two nulls and raises nothing",
         .facts = app::ServerFacts{.disk = std::nullopt,
                                   .version = "1.7.1",
                                   .conditions = {app::Condition{
                                       .kind = app::ConditionKind::NoModelInstalled,
                                       .severity = app::Severity::Error}}},
         .expected = {"version", "uptime_seconds", "disk_free_bytes", "disk_total_bytes",
                      "authority_expires_at", "faults", "newer_version", "conditions"},
         .nulls = R"([null,null,null,null])"},
        {.what = "everything known",
         .facts = app::ServerFacts{.disk = app::VolumeSpace{.available = 0, .total = 9},
                                   .version = "1.7.1",
                                   .newer_version = "1.8.0",
                                   .compute = app::ComputeFacts{.backend = "cpu"},
                                   .authority_expires_at = at(0)},
         .expected = {"version", "uptime_seconds", "disk_free_bytes", "disk_total_bytes",
                      "authority_expires_at", "faults", "newer_version", "compute"},
         .nulls = R"([0,9,"1970-01-01T00:00:00Z","1.8.0"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto view = server_view(c.facts);
        EXPECT_EQ(members(view), c.expected);
        // Putting the four nullable members into one array lets a single dump check them all. The
        // order here has to match the order inside each nulls string: free bytes, total bytes,
        // expiry, newer version.
        const View nullable = View::array({view["disk_free_bytes"], view["disk_total_bytes"],
                                           view["authority_expires_at"], view["newer_version"]});
        EXPECT_EQ(nullable.dump(), c.nulls);
    }
}

// server_view writes the list as it was given and does no sorting of its own. "deadline" is a
// member of all five entries and null where there is none, whereas "reason" is written only for
// the entry that has one, the internal fault.
TEST(ServerView, ConditionsKeepTheOrderTheyCameInAndOnlyTheAuthorityHasADeadline) {
    // The overview sorts heaviest first: no-model-installed comes before disk-low although
    // disk-low is tested first.
    const app::ServerFacts facts{
        .version = "1.7.1",
        .conditions = {
            app::Condition{.kind = app::ConditionKind::NoModelInstalled,
                           .severity = app::Severity::Error},
            app::Condition{.kind = app::ConditionKind::AuthorityExpiring,
                           .severity = app::Severity::Warning,
                           .deadline = at(253'402'300'799)},
            app::Condition{.kind = app::ConditionKind::DiskLow, .severity = app::Severity::Warning},
            app::Condition{.kind = app::ConditionKind::InternalFault,
                           .severity = app::Severity::Warning,
                           .deadline = std::nullopt,
                           .reason = "the model directory could not be listed: x: I/O"},
            app::Condition{.kind = app::ConditionKind::UpdateAvailable,
                           .severity = app::Severity::Info}}};
    // 253'402'300'799 seconds after the epoch is the last second of the year 9999, and it is still
    // written as a date. The device test covers the second after it.
    EXPECT_EQ(
        server_view(facts)["conditions"].dump(),
        R"([{"kind":"no-model-installed","severity":"error","deadline":null},)"
        R"({"kind":"authority-expiring","severity":"warning","deadline":"9999-12-31T23:59:59Z"},)"
        R"({"kind":"disk-low","severity":"warning","deadline":null},)"
        R"({"kind":"internal-fault","severity":"warning","deadline":null,)"
        R"("reason":"the model directory could not be listed: x: I/O"},)"
        R"({"kind":"update-available","severity":"info","deadline":null}])");
}

// "accelerated" and "card" are written as null when the runtime does not say, but an empty
// "devices" or "missing_cards" is left out. The second row sets accelerated to false, which must
// stay false and not turn into null.
TEST(ComputeView, NullsAndOmissions) {
    struct Case {
        const char* what;
        app::ComputeFacts facts;
        const char* json;
    };
    // C++ requires designated initialisers to follow the declaration order of the struct, and the
    // JSON order is independent of it: missing_cards is set before card here but written after it.
    const Case cases[] = {
        {.what = "a runtime that says little",
         .facts = app::ComputeFacts{.backend = "cpu"},
         .json = R"({"backend":"cpu","accelerated":null,"card":null,"by_choice":false})"},
        {.what = "a runtime that says everything",
         .facts = app::ComputeFacts{.backend = "cuda",
                                    .devices = {domain::DeviceInfo{.name = "CUDA0"},
                                                domain::DeviceInfo{.name = "CUDA1"}},
                                    .missing_cards = {"RTX 2000"},
                                    .card = "RTX 4000",
                                    .by_choice = true,
                                    .accelerated = false},
         .json = R"({"backend":"cuda","accelerated":false,"devices":["CUDA0","CUDA1"],)"
                 R"("card":"RTX 4000","missing_cards":["RTX 2000"],"by_choice":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Of each DeviceInfo only the name is expected, so "devices" is a plain list of strings
        // and not a list of objects.
        EXPECT_EQ(compute_view(c.facts).dump(), c.json);
    }
}

// Times out of range are treated differently at the two ends. at(-5) lies before the epoch and is
// raised to 1970-01-01T00:00:00Z, while 253'402'300'800 is one second past the year 9999 and
// becomes the word "unknown". A device that was never seen has null instead, so "last_seen_at" can
// take three forms.
TEST(DeviceView, TimesStatusAndNulls) {
    struct Case {
        const char* what;
        domain::Device device;
        const char* json;
    };
    // An empty user hint stays an empty string, whereas a missing client version is null. Escaping
    // is what JSON needs and no more: the quotes in the second name get a backslash, and the angle
    // brackets in the hwid are written as they are.
    const Case cases[] = {
        {.what = "revoked, never seen, enrolled before 1970",
         .device = domain::Device{.id = domain::DeviceId("d-1"),
                                  .hwid = "hw",
                                  .name = "PC",
                                  .user_hint = "",
                                  .status = domain::DeviceStatus::Revoked,
                                  .enrolled_at = at(-5)},
         .json = R"({"id":"d-1","name":"PC","hwid":"hw","user_hint":"","status":"revoked",)"
                 R"("enrolled_at":"1970-01-01T00:00:00Z","last_seen_at":null,)"
                 R"("client_version":null})"},
        {.what = "active, seen past the year 9999",
         .device = domain::Device{.id = domain::DeviceId("d-2"),
                                  .hwid = "<hw>",
                                  .name = "PC \"2\"",
                                  .user_hint = "Dr A",
                                  .status = domain::DeviceStatus::Active,
                                  .enrolled_at = at(253'402'300'799),
                                  .last_seen_at = at(253'402'300'800),
                                  .client_version = "1.6.9"},
         .json = R"({"id":"d-2","name":"PC \"2\"","hwid":"<hw>","user_hint":"Dr A",)"
                 R"("status":"active","enrolled_at":"9999-12-31T23:59:59Z",)"
                 R"("last_seen_at":"unknown","client_version":"1.6.9"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(device_view(c.device).dump(), c.json);
    }
}

// Both rows have the same four members. A record that names no device says so with null, and an
// empty detail is written as an empty string, so a reader can count on each member being there.
TEST(HistoryView, ADeviceOrNull) {
    struct Case {
        app::AuditRecord record;
        const char* json;
    };
    // at() counts seconds in UTC: 1'780'300'800 is 20605 whole days and 28800 seconds after the
    // epoch, which gives eight o'clock on 2026-06-01.
    const Case cases[] = {
        {.record = app::AuditRecord{.at = at(0), .event = "enrolment-refused", .detail = "x"},
         .json = R"({"at":"1970-01-01T00:00:00Z","event":"enrolment-refused","device":null,)"
                 R"("detail":"x"})"},
        {.record = app::AuditRecord{.at = at(1'780'300'800),
                                    .event = "revoked",
                                    .device = domain::DeviceId("d-1"),
                                    .detail = ""},
         .json = R"({"at":"2026-06-01T08:00:00Z","event":"revoked","device":"d-1","detail":""})"},
    };
    for (const auto& c : cases) {
        // These rows have no name of their own, so the expected JSON serves as the label of a
        // failure.
        SCOPED_TRACE(c.json);
        EXPECT_EQ(history_view(c.record).dump(), c.json);
    }
}

// "available" stands in for the path: with no path it is false. Neither the path itself nor the
// list of sources is among the expected members, so adding one of them to the view would fail
// here.
TEST(ClientView, EveryMemberInOrder) {
    const app::ClientInstaller client{
        .release = app::ClientRelease{.version = "2.5.0",
                                      .file_name = "velmarin-2.5.0.pkg",
                                      .sources = {"https://example.invalid/x"},
                                      .sha256 = "ab",
                                      .size_bytes = 7,
                                      .platform = domain::Platform::Macos},
        .path = std::nullopt};
    EXPECT_EQ(client_view(client).dump(),
              R"({"platform":"macos","version":"2.5.0","file_name":"velmarin-2.5.0.pkg",)"
              R"("sha256":"ab","size_bytes":7,"available":false})");
}

TEST(ModelView, InstallingAndFailureOnlyWhenThere) {
    // The sample model is neither installed nor offered and has no bytes downloaded. The other two
    // models start from the same helper and set only what their row is about.
    auto plain = sample_model("base", "Base", domain::ModelKind::Transcription);
    auto done = sample_model("qwen", "Qwen", domain::ModelKind::Instruct);
    done.model.installed = true;
    // This flag appears in the JSON under another name, "deletable".
    done.model.removable = true;
    done.offered = true;
    // "installing" depends on the progress value being present and not on its stage. An install
    // that has reached Done, with 9 of 9 bytes, is therefore still written out.
    done.installing = app::InstallProgress{
        .downloaded_bytes = 9, .total_bytes = 9, .stage = app::InstallStage::Done};
    auto failed = sample_model("large", "Large", domain::ModelKind::Transcription);
    // The count comes from the model and not from an InstallProgress, so a failed download without
    // any progress still reports the 3 bytes it has.
    failed.model.downloaded_bytes = 3;
    failed.failure = "the digest did not match";
    struct Case {
        app::CuratedModel model;
        const char* json;
    };
    // "downloaded_bytes" can occur twice with different sources. In the second row it is 0 at the
    // top level, from the model, and 9 inside "installing", from the progress.
    const Case cases[] = {
        {.model = plain,
         .json = R"({"id":"base","kind":"transcription","display_name":"Base",)"
                 R"("size_bytes":1610612736,"installed":false,"offered":false,"deletable":false,)"
                 R"("downloaded_bytes":0})"},
        {.model = done,
         .json = R"({"id":"qwen","kind":"instruct","display_name":"Qwen",)"
                 R"("size_bytes":1610612736,"installed":true,"offered":true,"deletable":true,)"
                 R"("downloaded_bytes":0,"installing":{"stage":"done","downloaded_bytes":9,)"
                 R"("total_bytes":9}})"},
        {.model = failed,
         .json = R"({"id":"large","kind":"transcription","display_name":"Large",)"
                 R"("size_bytes":1610612736,"installed":false,"offered":false,"deletable":false,)"
                 R"("downloaded_bytes":3,"failure":"the digest did not match"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(model_view(c.model).dump(), c.json);
    }
}

// The codes are text that leaves the program, so they are fixed here apart from the names of the
// enumerators. Nothing in the test walks the enum, so a new stage needs its own line.
TEST(StageCode, EveryStage) {
    EXPECT_EQ(stage_code(app::InstallStage::Downloading), "downloading");
    EXPECT_EQ(stage_code(app::InstallStage::Verifying), "verifying");
    EXPECT_EQ(stage_code(app::InstallStage::Extracting), "extracting");
    EXPECT_EQ(stage_code(app::InstallStage::Done), "done");
}

// "draining", "new" and "failed" are left out when they have nothing to report, and the first and
// third rows show the short form. The counts and the role are written in each row, zeros included.
TEST(CardView, DoingCodesLanesAndFlagsWrittenOnlyWhenTrue) {
    using Kind = domain::CardRole::Kind;
    const auto card = sample_card("gpu-1", "RTX", 100);
    struct Case {
        app::CardView view;
        const char* json;
    };
    // The second row gives a formatting role 3 lanes, yet "lanes" has to be 0: that figure is not
    // passed on for formatting, while speech(2) does give 2. The same row shows two renamed
    // members, is_new as "new" and failure as "failed", and that the failure is written last
    // although it is set before the flags.
    const Case cases[] = {
        {.view = app::CardView{.role = domain::CardRole::speech(2), .card = card, .running = 1},
         .json = R"({"id":"gpu-1","description":"RTX","doing":"speech","lanes":2,"running":1,)"
                 R"("total_bytes":100})"},
        {.view = app::CardView{.role = domain::CardRole{.kind = Kind::Formatting, .lanes = 3},
                               .card = card,
                               .failure = "out of memory",
                               .draining = true,
                               .is_new = true},
         .json = R"({"id":"gpu-1","description":"RTX","doing":"formatting","lanes":0,)"
                 R"("running":0,"total_bytes":100,"draining":true,"new":true,)"
                 R"("failed":"out of memory"})"},
        {.view = app::CardView{.role = domain::CardRole::of(Kind::Off), .card = card},
         .json = R"({"id":"gpu-1","description":"RTX","doing":"off","lanes":0,"running":0,)"
                 R"("total_bytes":100})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(card_view(c.view).dump(), c.json);
    }
    // The rows above reach only three kinds, so the codes are also checked directly. A code need
    // not follow its enumerator: LeftOutIntegrated is written as "integrated".
    const std::pair<Kind, const char*> codes[] = {
        {Kind::Speech, "speech"},
        {Kind::Formatting, "formatting"},
        {Kind::Off, "off"},
        {Kind::TooSmall, "too-small"},
        {Kind::LeftOutIntegrated, "integrated"},
        {Kind::ProcessorChosen, "processor-chosen"},
        {Kind::NotACard, "not-a-card"},
    };
    for (const auto& [kind, code] : codes) {
        EXPECT_EQ(doing_code(domain::CardRole::of(kind)), code);
    }
}

// "formatting" is the choice that was made and "formatting_on" is where the work ends up, and both
// are written in each row. "missing" and "locked_by" appear only in the second.
TEST(CardsView, MissingRowsFormattingAndLock) {
    app::CardsView plain;
    plain.cards = {app::CardView{.role = domain::CardRole::speech(1),
                                 .card = sample_card("gpu-1", "RTX", 100)}};
    auto locked = plain;
    locked.formatting = domain::FormattingChoice::card(card_id("gpu-1"));
    // This card supplies "formatting_on". In the plain row it is not set, so the choice reads
    // "auto" and the place reads "processor".
    locked.formatting_card = plain.cards[0].card;
    locked.fixed_by = "--cards gpu-1";
    // A missing card brings only an id and a description, but it is written with the same six
    // members as a present one: "doing" is "missing" and the three figures are 0. Both lists can
    // then be read in the same way.
    locked.missing = {app::MissingCard{.id = card_id("gpu-9"), .description = "Old"}};
    struct Case {
        app::CardsView cards;
        const char* json;
    };
    const Case cases[] = {
        {.cards = plain,
         .json = R"({"cards":[{"id":"gpu-1","description":"RTX","doing":"speech","lanes":1,)"
                 R"("running":0,"total_bytes":100}],"formatting":"auto",)"
                 R"("formatting_on":"processor"})"},
        {.cards = locked,
         .json = R"({"cards":[{"id":"gpu-1","description":"RTX","doing":"speech","lanes":1,)"
                 R"("running":0,"total_bytes":100}],"missing":[{"id":"gpu-9",)"
                 R"("description":"Old","doing":"missing","lanes":0,"running":0,)"
                 R"("total_bytes":0}],"formatting":"gpu-1","formatting_on":"gpu-1",)"
                 R"("locked_by":"--cards gpu-1"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(cards_view(c.cards).dump(), c.json);
    }
}

// pair_view has to keep the order of its arguments, here b before a, unlike the rows from
// pair_rows, where the same two ids come out as a and b. pretty_json indents by two spaces and
// ends the text with a line feed.
TEST(ActionViews, RevokeAndPairKeepThePathOrder) {
    EXPECT_EQ(pretty_json(revoke_view("d-1")),
              "{\n  \"device\": \"d-1\",\n  \"status\": \"revoked\"\n}\n");
    EXPECT_EQ(pretty_json(pair_view("b", "a")),
              "{\n  \"workstations\": [\n    \"b\",\n    \"a\"\n  ],\n  \"status\": "
              "\"unpaired\"\n}\n");
}

// The bodies built by functions end at the closing brace. The last two rows are constants whose
// own text does end with a line feed, so they are expected to keep it.
TEST(CompactBodies, ExactlyAsWrittenWithoutALineFeed) {
    // card_action_body uses the action itself as a member name, so "off" becomes "off":true.
    // formatting_body writes "processor", "auto" or the id of the chosen card, all under the same
    // member.
    const std::pair<std::string, std::string> cases[] = {
        {card_action_body(card_id("gpu-1"), "off"), R"({"card":"gpu-1","off":true})"},
        {card_action_body(card_id("x"), "forget"), R"({"card":"x","forget":true})"},
        {update_check_body(true), R"({"check":true})"},
        {update_check_body(false), R"({"check":false})"},
        {workstation_updates_body(true), R"({"announce":true})"},
        {workstation_updates_body(false), R"({"announce":false})"},
        {formatting_body(domain::FormattingChoice::processor()), R"({"formatting":"processor"})"},
        {formatting_body(domain::FormattingChoice::automatic()), R"({"formatting":"auto"})"},
        {formatting_body(domain::FormattingChoice::card(card_id("gpu-2"))),
         R"({"formatting":"gpu-2"})"},
        {std::string(kPasswordChangedBody), "{\"password\":\"changed\"}\n"},
        {std::string(kClaimedBody), "{\"claimed\":true}\n"},
    };
    for (const auto& [body, expected] : cases) {
        EXPECT_EQ(body, expected);
    }
}

// pair_rows looks up both ids of a pair among the devices to find their names. If either id is
// unknown the whole pair is dropped without an error, so the result can be shorter than the input.
TEST(PairRows, APairNamingAnUnknownWorkstationIsLeftOff) {
    const std::vector<domain::Device> devices = {
        domain::Device{.id = domain::DeviceId("a"), .name = "Front"},
        domain::Device{.id = domain::DeviceId("b"), .name = "Back"},
    };
    // The first pair is made with b before a, and its row still has a first. The other two each
    // name one unknown id, once as the second argument and once as the first.
    const std::vector<app::RelayPair> pairs = {
        app::RelayPair{
            .pair = domain::DevicePair::make(domain::DeviceId("b"), domain::DeviceId("a")),
            .paired_at = at(7)},
        app::RelayPair{
            .pair = domain::DevicePair::make(domain::DeviceId("a"), domain::DeviceId("gone")),
            .paired_at = at(8)},
        app::RelayPair{
            .pair = domain::DevicePair::make(domain::DeviceId("zz"), domain::DeviceId("b")),
            .paired_at = at(9)},
    };
    // The times 7, 8 and 9 tell the pairs apart, so at(7) confirms which pair survived and that
    // its time was carried over.
    EXPECT_EQ(pair_rows(pairs, devices),
              (std::vector<PairRow>{PairRow{.first = domain::DeviceId("a"),
                                            .first_name = "Front",
                                            .second = domain::DeviceId("b"),
                                            .second_name = "Back",
                                            .paired_at = at(7)}}));
}

// This checks how the nested views fit together: their order, the indentation at each depth, and
// what is left out. Nothing in the sample failed to load and its cards are not locked, so
// "problems" and "locked_by" are absent. It also has an automatic formatting choice that landed on
// a card, "auto" beside "gpu-2".
TEST(OverviewView, ThePrettyOverviewByteForByte) {
    // The raw literal starts with the opening brace and ends after a single line feed, and both
    // ends count. Indentation inside it is data, so reformatting the text breaks the test, and a
    // backslash before a quote is the JSON escape itself.
    EXPECT_EQ(pretty_json(overview_view(sample_overview())), R"json({
  "deployment": "practice <A&B>",
  "enrolment_code": "ABCD-EFGH-JKLM",
  "devices": [
    {
      "id": "d-1",
      "name": "Reception \"front\"",
      "hwid": "<img src=x onerror=alert(1)>",
      "user_hint": "Dr O'Neil",
      "status": "active",
      "enrolled_at": "2026-04-22T08:00:00Z",
      "last_seen_at": "2026-06-01T07:58:00Z",
      "client_version": "1.6.9"
    },
    {
      "id": "d-2",
      "name": "",
      "hwid": "hw-2",
      "user_hint": "",
      "status": "revoked",
      "enrolled_at": "1970-01-01T00:00:00Z",
      "last_seen_at": null,
      "client_version": null
    }
  ],
  "history": [
    {
      "at": "2026-06-01T07:00:00Z",
      "event": "secret-rejected",
      "device": "d-2",
      "detail": "bad secret <x>"
    },
    {
      "at": "unknown",
      "event": "enrolled",
      "device": null,
      "detail": ""
    }
  ],
  "server": {
    "version": "1.7.1",
    "uptime_seconds": 5401,
    "disk_free_bytes": 5368709120,
    "disk_total_bytes": 107374182400,
    "authority_expires_at": "2026-07-11T08:00:00Z",
    "faults": 0,
    "newer_version": "1.8.0",
    "conditions": [
      {
        "kind": "no-model-installed",
        "severity": "error",
        "deadline": null
      },
      {
        "kind": "authority-expiring",
        "severity": "warning",
        "deadline": "2026-07-11T08:00:00Z"
      },
      {
        "kind": "disk-low",
        "severity": "warning",
        "deadline": null
      },
      {
        "kind": "card-missing",
        "severity": "warning",
        "deadline": null
      },
      {
        "kind": "update-available",
        "severity": "info",
        "deadline": null
      }
    ],
    "compute": {
      "backend": "cuda",
      "accelerated": true,
      "devices": [
        "CUDA0"
      ],
      "card": null,
      "missing_cards": [
        "Old & tired"
      ],
      "by_choice": false
    }
  },
  "clients": [
    {
      "platform": "windows",
      "version": "2.5.0",
      "file_name": "velmarin-2.5.0.msi",
      "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "size_bytes": 104857600,
      "available": true
    },
    {
      "platform": "macos",
      "version": "2.5.0",
      "file_name": "velmarin-2.5.0.pkg",
      "sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
      "size_bytes": 52428800,
      "available": false
    }
  ],
  "announce_to_workstations": true,
  "asks_upstream": false,
  "models": [
    {
      "id": "base",
      "kind": "transcription",
      "display_name": "Base <fast>",
      "size_bytes": 1610612736,
      "installed": true,
      "offered": true,
      "deletable": true,
      "downloaded_bytes": 0
    },
    {
      "id": "large-v3",
      "kind": "transcription",
      "display_name": "Large",
      "size_bytes": 1610612736,
      "installed": false,
      "offered": false,
      "deletable": false,
      "downloaded_bytes": 0,
      "installing": {
        "stage": "downloading",
        "downloaded_bytes": 536870912,
        "total_bytes": 0
      }
    },
    {
      "id": "qwen",
      "kind": "instruct",
      "display_name": "Qwen",
      "size_bytes": 1610612736,
      "installed": false,
      "offered": false,
      "deletable": false,
      "downloaded_bytes": 104857600,
      "failure": "the digest did not match"
    }
  ],
  "can_install_models": true,
  "cards": {
    "cards": [
      {
        "id": "gpu-1",
        "description": "RTX <4000>",
        "doing": "speech",
        "lanes": 2,
        "running": 1,
        "total_bytes": 21474836480
      },
      {
        "id": "gpu-2",
        "description": "RTX 2000",
        "doing": "formatting",
        "lanes": 0,
        "running": 0,
        "total_bytes": 8589934592,
        "draining": true,
        "new": true
      }
    ],
    "missing": [
      {
        "id": "gpu-9",
        "description": "Old & tired",
        "doing": "missing",
        "lanes": 0,
        "running": 0,
        "total_bytes": 0
      }
    ],
    "formatting": "auto",
    "formatting_on": "gpu-2"
  }
}
)json");
}

}  // namespace
}  // namespace velmarin::infra::admin
