/*
 * Checks the HTML and short texts of the admin page against exact strings. The tests start with
 * the small text helpers for times, sizes and dates, move on to single table rows and cells, then
 * to whole sections, and end with the complete page compared byte for byte with a stored copy.
 * Input comes from the sample builders or from overviews filled in here, and the current time is
 * always passed in, so no result depends on the clock. Many tests walk a table of cases and name
 * the current one with SCOPED_TRACE, so a failure shows which case broke.
 */
#include "infra/admin/admin_page.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infra/admin/page_sections.hpp"
#include "overview_sample.hpp"

namespace velmarin::infra::admin {
namespace {

using testing::at;
using testing::card_id;
using ::testing::HasSubstr;
using testing::kSampleNow;
using ::testing::Not;
using testing::sample_card;
using testing::sample_model;
using testing::sample_overview;
using testing::sample_pairs;

// Counts the places where part begins in text. The search resumes one character after the last
// hit, so overlapping hits count separately: "aa" is found twice in "aaa".
std::size_t count_of(const std::string& text, std::string_view part) {
    std::size_t count = 0;
    // Inside this loop the local at is a position and hides the time helper of the same name.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The wording is not symmetric around now: 59 seconds ahead reads "in a moment", while 59 seconds
// back reads the same "just now" as zero. Minutes start at exactly 60 seconds.
TEST(RelativeTimeText, FromNow) {
    const auto now = at(kSampleNow);
    struct Case {
        std::int64_t offset;  // seconds from now
        const char* text;
    };
    // Negative offsets lie in the past. Values of one and of two are both present because the unit
    // takes an s only for the latter: -60 gives "1 minute ago", 120 gives "in 2 minutes".
    const Case cases[] = {
        {.offset = 0, .text = "just now"},
        {.offset = 59, .text = "in a moment"},
        {.offset = -59, .text = "just now"},
        {.offset = -60, .text = "1 minute ago"},
        {.offset = 120, .text = "in 2 minutes"},
        {.offset = -7'200, .text = "2 hours ago"},
        {.offset = -86'400, .text = "1 day ago"},
        {.offset = 40 * 86'400, .text = "in 1 month"},
        {.offset = -400 * 86'400, .text = "1 year ago"},
        {.offset = 800 * 86'400, .text = "in 2 years"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(relative_time_text(now, at(kSampleNow + c.offset)), c.text);
    }
}

// The unit switches at exactly 1,073,741,824 bytes, and the two units treat the remainder
// differently: megabytes drop it, gigabytes round to one decimal.
TEST(SizeText, MegabytesBelowAGibibyteGigabytesFromOne) {
    // One byte under a gibibyte is 1023.999 MB and must read 1023, not 1024. 3,328,599,654 bytes
    // is a fraction of a byte short of 3.1 GB, so cutting off the decimals instead of rounding
    // would show 3.0.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 MB"},
        {1'073'741'823, "1023 MB"},
        {1'073'741'824, "1.0 GB"},
        {3'328'599'654, "3.1 GB"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(size_text(bytes), text) << bytes;
    }
}

// Each unit is kept up to and including its limit: 90 seconds, 90 minutes (5,400 s) and 48 hours
// (172,800 s). One second more moves to the next unit.
TEST(UptimeText, UnitsByIntegerDivision) {
    // Past a limit the division drops the remainder, so the number falls sharply: 91 / 60 gives
    // 1m, and 5,401 / 3,600 gives 1h although an hour and a half has passed.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {90, "90s"},   {91, "1m"},       {5'400, "90m"},
        {5'401, "1h"}, {172'800, "48h"}, {172'801, "2 days"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(uptime_text(seconds), text) << seconds;
    }
}

TEST(DateText, TheDateOrUnknown) {
    EXPECT_EQ(date_text(at(kSampleNow)), "2026-06-01");
    // One second before the epoch belongs to 1969-12-31, but the expected text is the epoch's own
    // date, so a negative time is held at zero.
    EXPECT_EQ(date_text(at(-1)), "1970-01-01");
    // This is the first second of the year 10000, which no longer fits a four-digit year, so the
    // text gives up on a date.
    EXPECT_EQ(date_text(at(253'402'300'800)), "unknown");
}

// Covers what the state cell says for each condition a model can be in here. The whole cell is
// compared, so extra markup fails as well as missing markup.
TEST(ModelState, TheStateCell) {
    // The size matters below: it is the fallback when an installation does not know its total.
    auto installing = sample_model("m", "M", domain::ModelKind::Transcription);  // 1.5 GB
    // A total of zero means unknown, so the model's own size is used: 512 MB of 1,536 MB is 33.3%,
    // drawn as 33%. Dividing by the given total would be a division by zero.
    installing.installing = app::InstallProgress{
        .downloaded_bytes = 536'870'912, .total_bytes = 0, .stage = app::InstallStage::Downloading};
    auto past_total = installing;
    // 3,000 of 2,000 bytes would be 150%, and the bar must stop at 100%. Both figures are far
    // below a megabyte, which is why the text reads 0 MB of 0 MB. The Verifying stage also changes
    // the verb from fetching to checking.
    past_total.installing = app::InstallProgress{
        .downloaded_bytes = 3'000, .total_bytes = 2'000, .stage = app::InstallStage::Verifying};
    auto failed = sample_model("m", "M", domain::ModelKind::Transcription);
    // The angle brackets show that a failure message is escaped before it goes into the cell.
    failed.failure = "the digest <did not> match";
    auto stopped = sample_model("m", "M", domain::ModelKind::Transcription);
    // 104,857,600 bytes is exactly 100 MB. With no installation running and no failure set,
    // leftover bytes alone make the cell say stopped.
    stopped.model.downloaded_bytes = 104'857'600;
    auto installed = sample_model("m", "M", domain::ModelKind::Transcription);
    installed.model.installed = true;
    struct Case {
        const char* what;
        app::CuratedModel model;
        const char* cell;
    };
    const Case cases[] = {
        {.what = "installing without a total takes the model's size",
         .model = installing,
         .cell = "<div class=\"meter\"><span style=\"width:33%\"></span></div><span "
                 "class=\"meta\">fetching — 512 MB of 1.5 GB</span>"},
        {.what = "past the total is 100%",
         .model = past_total,
         .cell = "<div class=\"meter\"><span style=\"width:100%\"></span></div><span "
                 "class=\"meta\">checking — 0 MB of 0 MB</span>"},
        {.what = "failed",
         .model = failed,
         .cell = "did not install<br><span class=\"meta\">the digest &lt;did not&gt; "
                 "match</span>"},
        {.what = "stopped part way",
         .model = stopped,
         .cell = "<span class=\"meta\">stopped at 100 MB of 1.5 GB</span>"},
        {.what = "installed", .model = installed, .cell = "installed"},
        {.what = "nothing",
         .model = sample_model("m", "M", domain::ModelKind::Transcription),
         .cell = "<span class=\"unknown\">not installed</span>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(model_state(c.model), c.cell);
    }
}

// The last cell offers at most one action, chosen from the state of the model and, for a model
// that is not installed, from whether this server can fetch it.
TEST(ModelRow, TheActionCell) {
    auto installing = sample_model("m", "M", domain::ModelKind::Transcription);
    // Progress with nothing filled in is enough: its presence marks the model as installing and
    // brings the Stop button, whatever the byte counts are.
    installing.installing = app::InstallProgress{};
    auto removable = sample_model("m", "M", domain::ModelKind::Transcription);
    removable.model.installed = true;
    removable.model.removable = true;
    // Still installed, but not removable, so the cell explains itself with a note instead of a
    // Remove button.
    auto by_hand = removable;
    by_hand.model.removable = false;
    auto failed = sample_model("m", "M", domain::ModelKind::Transcription);
    failed.failure = "broken";
    // Copied from the failed model, so the failure text is still set. The button must nevertheless
    // say Resume, which shows that the downloaded bytes decide the label and not the failure.
    auto stopped = failed;
    stopped.model.downloaded_bytes = 5;
    struct Case {
        const char* what;
        app::CuratedModel model;
        bool can_install;
        const char* cell;
    };
    const Case cases[] = {
        {.what = "installing",
         .model = installing,
         .can_install = true,
         .cell = "<form method=\"post\" action=\"/admin/models/m/cancel\"><button "
                 "type=\"submit\">Stop</button></form>"},
        {.what = "installed and deletable",
         .model = removable,
         .can_install = true,
         .cell = "<form method=\"post\" action=\"/admin/models/m/remove\"><button "
                 "type=\"submit\">Remove</button></form>"},
        {.what = "kept by hand",
         .model = by_hand,
         .can_install = true,
         .cell = "<span class=\"meta\">kept by hand</span>"},
        {.what = "failed and installable again",
         .model = failed,
         .can_install = true,
         .cell = "<form method=\"post\" action=\"/admin/models/m/install\"><button "
                 "type=\"submit\" class=\"go\">Install</button></form>"},
        {.what = "stopped part way resumes",
         .model = stopped,
         .can_install = true,
         .cell = "<form method=\"post\" action=\"/admin/models/m/install\"><button "
                 "type=\"submit\" class=\"go\">Resume</button></form>"},
        {.what = "no way to fetch", .model = failed, .can_install = false, .cell = ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto row = model_row(c.model, c.can_install);
        // The closing tags of the cell and the row are part of the match. They pin the action to
        // the last column, and they make the empty case meaningful, since an empty substring alone
        // would match anything.
        EXPECT_THAT(row, HasSubstr(std::string("<td class=\"right\">") + c.cell + "</td></tr>"));
    }
}

// Both calls pass false for can_install, so the offer form must be there even when nothing can be
// fetched.
TEST(ModelRow, TheOfferFormIsTickedWhenOffered) {
    auto model = sample_model("base", "Base", domain::ModelKind::Transcription);
    model.offered = true;
    EXPECT_THAT(model_row(model, false),
                HasSubstr("<td><form method=\"post\" action=\"/admin/models/base/offer\" "
                          "class=\"ruling\"><label><input type=\"checkbox\" name=\"offer\" "
                          "value=\"on\" checked> offered</label><button "
                          "type=\"submit\">Save</button></form></td>"));
    model.offered = false;
    // The bracket directly after the value attribute proves that checked is gone. Looking only for
    // the word offered would pass in both states.
    EXPECT_THAT(model_row(model, false), HasSubstr("value=\"on\"> offered</label>"));
}

// The two flags of card_row say whether the arrangement is fixed by start options and whether
// there are several cards. Fixed removes every button; Move up needs several cards and a card that
// is not turned off.
TEST(CardRow, ButtonsByArrangement) {
    using Kind = domain::CardRole::Kind;
    // A role with room for two takes and one running gives the cell texts "dictation, 2 at once"
    // and "1 of 2".
    const app::CardView speech{.role = domain::CardRole::speech(2),
                               .card = sample_card("gpu-1", "RTX", 1'073'741'824),
                               .running = 1};
    const app::CardView off{.role = domain::CardRole::of(Kind::Off),
                            .card = sample_card("gpu-2", "RTX", 0)};
    // Both fragments begin inside the form tag, at the action, so that each can be looked for
    // alone, or joined with the markup between two forms to prove that Move up comes directly
    // before Turn off.
    const std::string up = "action=\"/admin/cards/gpu-1/up\"><button type=\"submit\">Move up";
    const std::string turn_off =
        "action=\"/admin/cards/gpu-1/off\"><button type=\"submit\" class=\"go\">Turn off";
    // The row is rendered while the table is built, because each case calls card_row with its own
    // card and flags.
    struct Case {
        const char* what;
        std::string row;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {.what = "fixed by options",
         .row = card_row(speech, true, true),
         .present = {"<td class=\"right\"></td>"},
         .absent = {"<form"}},
        {.what = "one card",
         .row = card_row(speech, false, false),
         .present = {turn_off, "<td>dictation, 2 at once</td><td>1 of 2</td>", "<td>1.0 GB</td>"},
         .absent = {up}},
        {.what = "several cards",
         .row = card_row(speech, false, true),
         .present = {up + "</button></form><form method=\"post\" " + turn_off},
         .absent = {}},
        {.what = "off",
         .row = card_row(off, false, true),
         .present = {"<td>nothing, turned off</td><td>—</td>",
                     "<td class=\"right\"><form method=\"post\" "
                     "action=\"/admin/cards/gpu-2/on\"><button type=\"submit\">Turn "
                     "on</button></form></td>"},
         .absent = {"/up", "/off"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& part : c.present) {
            EXPECT_THAT(c.row, HasSubstr(part));
        }
        // For the card that is off, "/up" and "/off" must not occur in the row, although the
        // several-cards flag is set. The only thing left to do with it is to turn it on.
        for (const auto& part : c.absent) {
            EXPECT_THAT(c.row, Not(HasSubstr(part)));
        }
    }
}

// Only one note fits under the role. All three reasons are set at first and then removed one at a
// time, which fixes their rank: failure, then draining, then new.
TEST(CardRow, OneLineUnderTheDoingText) {
    app::CardView card{.role = domain::CardRole::of(domain::CardRole::Kind::Formatting),
                       .card = sample_card("gpu-1", "RTX", 0),
                       .failure = "out of <memory>",
                       .draining = true,
                       .is_new = true};
    // Each expected text runs to the end of the cell, so a second note after the first would break
    // the match.
    EXPECT_THAT(card_row(card, true, false),
                HasSubstr("<td>AI formatting only<br><span class=\"meta\">out of "
                          "&lt;memory&gt;</span></td>"));
    card.failure.reset();
    EXPECT_THAT(card_row(card, true, false),
                HasSubstr("<td>AI formatting only<br><span class=\"meta\">draining: it takes "
                          "nothing new and is finishing what it holds</span></td>"));
    card.draining = false;
    EXPECT_THAT(card_row(card, true, false),
                HasSubstr("<td>AI formatting only<br><span class=\"meta\">new to this "
                          "server</span></td>"));
}

// A card that is configured but absent from the machine keeps the columns of a normal row, with a
// dash for its work. Its id appears both as text and in the form's address.
TEST(ForgetRow, AFormUnlessFixed) {
    const app::MissingCard card{.id = card_id("gpu-9"), .description = "Old & tired"};
    EXPECT_EQ(forget_row(card, false),
              "<tr><td><code>gpu-9</code><br><span class=\"meta\">Old &amp; tired</span></td>"
              "<td>—</td><td>not in this machine</td><td></td><td class=\"right\"><form "
              "method=\"post\" action=\"/admin/cards/gpu-9/forget\"><button "
              "type=\"submit\">Forget</button></form></td></tr>");
    // When start options fix the arrangement there is nothing to forget, so the row stays but its
    // form goes.
    EXPECT_THAT(forget_row(card, true), Not(HasSubstr("<form")));
}

// The third argument of device_row is the server's version, which the client's version is compared
// with. The other devices are copies of the first with one aspect changed, so a difference in the
// row comes from that change.
TEST(DeviceRow, VersionLastSeenAndRevoked) {
    const auto now = at(kSampleNow);
    const domain::Device behind{.id = domain::DeviceId("d-1"),
                                .hwid = "hw",
                                .name = "PC",
                                .user_hint = "",
                                .status = domain::DeviceStatus::Active,
                                .enrolled_at = at(kSampleNow - 60),
                                .last_seen_at = at(kSampleNow),
                                .client_version = "1.6.9"};
    auto same = behind;
    same.client_version = "1.7.1";
    auto unreadable = behind;
    // Two parts instead of three cannot be compared with 1.7.1. The text is shown as it is and
    // must not be marked as behind, although 1.6 looks older.
    unreadable.client_version = "1.6";
    auto never = behind;
    // Both fields are optional, and each has its own wording when absent: "never" with an empty
    // title for the time, "not said" for the version.
    never.last_seen_at.reset();
    never.client_version.reset();
    auto revoked = behind;
    revoked.status = domain::DeviceStatus::Revoked;
    struct Case {
        const char* what;
        domain::Device device;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // Times show the relative text in the cell and the exact UTC time in the title: enrolled 60
    // seconds before the sample time gives 07:59:00Z and "1 minute ago".
    const Case cases[] = {
        {.what = "behind",
         .device = behind,
         .present = {"<tr class=\"active\">",
                     "<td class=\"meta\"><span class=\"behind\" title=\"this server is "
                     "1.7.1\">1.6.9</span></td>",
                     "<td class=\"meta\" title=\"2026-06-01T07:59:00Z\">1 minute ago</td>",
                     "<td class=\"meta\" title=\"2026-06-01T08:00:00Z\">just now</td>",
                     "<td class=\"act\"><form method=\"post\" "
                     "action=\"/admin/devices/d-1/revoke\"><button "
                     "type=\"submit\">Revoke</button></form></td>"},
         .absent = {}},
        {.what = "the same version",
         .device = same,
         .present = {"<td class=\"meta\">1.7.1</td>"},
         .absent = {"behind"}},
        {.what = "a version that does not read",
         .device = unreadable,
         .present = {"<td class=\"meta\">1.6</td>"},
         .absent = {"behind"}},
        {.what = "never seen and no version",
         .device = never,
         .present = {"<td class=\"meta\" title=\"\"><span class=\"unknown\">never</span></td>",
                     "<td class=\"meta\"><span class=\"unknown\">not said</span></td>"},
         .absent = {}},
        {.what = "revoked",
         .device = revoked,
         .present = {"<tr class=\"revoked\">", "<span class=\"badge revoked\">revoked</span>",
                     "<td class=\"act\"></td>"},
         .absent = {"<form"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto row = device_row(c.device, now, "1.7.1");
        for (const auto& part : c.present) {
            EXPECT_THAT(row, HasSubstr(part));
        }
        for (const auto& part : c.absent) {
            EXPECT_THAT(row, Not(HasSubstr(part)));
        }
    }
}

// The name, hint, id and hardware id come from outside the page, so markup in them must come out
// as text. The samples cover angle brackets, an ampersand and both kinds of quote, since the id
// also goes into an attribute.
TEST(DeviceRow, NameHintAndIdAreEscaped) {
    const domain::Device device{.id = domain::DeviceId("d-'1'"),
                                .hwid = "<img src=x onerror=alert(1)>",
                                .name = "<script>alert(1)</script>",
                                .user_hint = "Dr \"A\" & B",
                                .status = domain::DeviceStatus::Active};
    EXPECT_THAT(device_row(device, at(0), "1.7.1"),
                HasSubstr("<td><strong>&lt;script&gt;alert(1)&lt;/script&gt;</strong><br><span "
                          "class=\"meta\">Dr &quot;A&quot; &amp; B</span><br><span class=\"meta "
                          "id\">d-&#39;1&#39;</span></td>"));
    EXPECT_THAT(device_row(device, at(0), "1.7.1"),
                HasSubstr("<td class=\"id\">&lt;img src=x onerror=alert(1)&gt;</td>"));
    // Without a name the row shows a placeholder. Without a hint its whole line goes: the match
    // runs straight from the name to the id, leaving no room for an empty span.
    auto unnamed = device;
    unnamed.name = "";
    unnamed.user_hint = "";
    EXPECT_THAT(device_row(unnamed, at(0), "1.7.1"),
                HasSubstr("<td><strong><span class=\"unknown\">unnamed</span></strong><br><span "
                          "class=\"meta id\">"));
}

// Only the two events that report a refusal get the revoked badge. Even the event named "revoked"
// gets the active one, and the trailing space in the last case shows that the name must match
// exactly.
TEST(HistoryRow, Badges) {
    const std::pair<const char*, const char*> cases[] = {
        {"secret-rejected", "revoked"}, {"enrolment-refused", "revoked"},
        {"enrolled", "active"},         {"re-enrolled", "active"},
        {"revoked", "active"},          {"secret-rejected ", "active"},
    };
    for (const auto& [event, badge] : cases) {
        SCOPED_TRACE(event);
        const app::AuditRecord record{.at = at(kSampleNow), .event = event, .detail = "x"};
        EXPECT_THAT(history_row(record, at(kSampleNow)),
                    HasSubstr(std::string("<span class=\"badge ") + badge + "\">"));
    }
}

// A condition alone is not always enough for a box; some need further facts before their text can
// be written. The test starts without those facts and adds them step by step.
TEST(ProblemBoxes, TextsAndWhenTheyShow) {
    auto overview = sample_overview();
    overview.server.conditions = {
        app::Condition{.kind = app::ConditionKind::AuthorityExpiring,
                       .severity = app::Severity::Warning},
        app::Condition{.kind = app::ConditionKind::AcceleratorMissing,
                       .severity = app::Severity::Warning},
        app::Condition{.kind = app::ConditionKind::CardMissing, .severity = app::Severity::Warning},
        app::Condition{.kind = app::ConditionKind::UpdateAvailable,
                       .severity = app::Severity::Info},
    };
    // Without compute facts there is no card to name, so the accelerator and missing card
    // conditions stay silent.
    overview.server.compute.reset();
    EXPECT_EQ(problems_section(overview, at(kSampleNow)), "")
        << "no deadline, no compute facts, and an update shows elsewhere";

    // Missing cards are joined with a comma and a space, then escaped, so the second name becomes
    // "B &amp; C".
    overview.server.compute =
        app::ComputeFacts{.backend = "cuda", .missing_cards = {"A", "B & C"}, .card = "RTX <4000>"};
    // The history holds either records or a text saying why they could not be read. Assigning a
    // string selects the latter and produces a box of its own.
    overview.history = std::string("the audit table <is> missing");
    const auto boxes = problems_section(overview, at(kSampleNow));
    EXPECT_THAT(boxes, HasSubstr("<div class=\"problem\"><strong>This server is transcribing on "
                                 "the processor.</strong><p>There is a RTX &lt;4000&gt; in this "
                                 "machine and nothing is using it. Every take still comes back, "
                                 "about eight times slower. A graphics driver update is the usual "
                                 "cause: restart this server, and look at the driver if that does "
                                 "not find it.</p></div>"));
    EXPECT_THAT(boxes, HasSubstr("<p>A, B &amp; C is not in this machine any more, so dictation"));
    EXPECT_THAT(boxes, HasSubstr("<div class=\"problem\"><strong>History</strong><p>the audit "
                                 "table &lt;is&gt; missing</p></div>"));
    overview.models = std::string("the model directory could not be listed: <EMFILE>");
    EXPECT_THAT(problems_section(overview, at(kSampleNow)),
                HasSubstr("<div class=\"problem\"><strong>Models</strong><p>the model directory "
                          "could not be listed: &lt;EMFILE&gt;</p></div>"));
    // The failure is reported by the problem box alone; the section must not add an empty table,
    // which would look like a server without models.
    EXPECT_EQ(models_section(overview), "") << "no table of a listing that failed";

    overview.server.compute->card.reset();
    // The advice about --cpu depends on how the server was started. When a service manager runs
    // it, the text speaks of restarting the service.
    overview.server.compute->service_managed = true;
    EXPECT_THAT(problems_section(overview, at(kSampleNow)),
                HasSubstr("If that was on purpose, restart the Velmarin service with --cpu and "
                          "this will stop saying so."));
}

// Compares the complete output, including runs of spaces inside the sentences. A browser collapses
// them, so nobody sees them on the page, but the comparison with the stored page is by bytes and
// would fail if they were tidied away.
TEST(ProblemBoxes, TheRunsOfSpacesArePartOfTheTexts) {
    app::AdminOverview overview;
    // A default overview adds no boxes for models or history, so the result holds just the four
    // conditions, in the order given here. The deadline three days after 2026-06-01 must appear as
    // both 2026-06-04 and "in 3 days".
    overview.server.conditions = {
        app::Condition{.kind = app::ConditionKind::NoModelInstalled,
                       .severity = app::Severity::Error},
        app::Condition{.kind = app::ConditionKind::AuthorityExpiring,
                       .severity = app::Severity::Warning,
                       .deadline = at(kSampleNow + 3 * 86'400)},
        app::Condition{.kind = app::ConditionKind::DiskLow, .severity = app::Severity::Warning},
        app::Condition{.kind = app::ConditionKind::InternalFault,
                       .severity = app::Severity::Warning},
    };
    // Built by length because a long run of literal spaces is hard to count and easily changed by
    // an editor.
    const std::string fourteen(14, ' ');
    const std::string twenty_two(22, ' ');
    EXPECT_EQ(problems_section(overview, at(kSampleNow)),
              "<div class=\"problem\"><strong>No model is available.</strong><p>Nothing can be "
              "transcribed until one is. The Models section below says what" +
                  fourteen +
                  "this server holds and whether workstations are being offered it.</p></div>"
                  "<div class=\"problem\"><strong>This server's certificate authority is running "
                  "out.</strong><p>Every workstation was pinned to it when it enrolled, and all "
                  "of them" +
                  twenty_two +
                  "will stop trusting this server on 2026-06-04, in 3 days. There is no way to "
                  "renew it" +
                  twenty_two +
                  "in place: ask before that date, not after.</p></div>"
                  "<div class=\"problem\"><strong>The disk is nearly full.</strong><p>Downloading "
                  "another model will be refused, and a full disk eventually stops" +
                  fourteen +
                  "this server writing anything at all. Free some space on the volume holding "
                  "the" +
                  fourteen +
                  "data and model directories.</p></div>"
                  "<div class=\"problem\"><strong>This server has reported an internal "
                  "fault.</strong><p>It recovered and is answering normally, so nothing is "
                  "broken right now. If the" +
                  fourteen +
                  "count keeps climbing, the log under the data directory is what to send "
                  "on.</p></div>");
}

// With no compute facts the device paragraph is left out, while an unknown disk still gets its
// line. That leaves the version, the uptime and the disk.
TEST(TopCards, ThisServerCardHoldsThreeParagraphsWhenLittleIsKnown) {
    app::AdminOverview overview;
    overview.enrolment_code = "AB<C";
    overview.server.version = "1.7.1";
    overview.server.uptime = std::chrono::seconds(45);
    EXPECT_EQ(top_cards_section(overview),
              "<section class=\"cards\"><div class=\"card\"><h2>Enrolment code</h2><p "
              "class=\"pair\"><code class=\"code\" data-copy=\"enrolment code\">AB&lt;C</code>"
              "</p><p class=\"meta\">Code to onboard a new workstation.</p></div><div "
              "class=\"card\"><h2>This server</h2><p class=\"figure\">1.7.1</p><p "
              "class=\"meta\">up 45s</p><p class=\"meta\">disk unknown</p></div></section>");
}

// The title always carries the backend, while the text picks the most telling fact: a deliberate
// choice of the processor comes first, then the device's name, then the backend's.
TEST(TopCards, TheDeviceText) {
    struct Case {
        app::ComputeFacts compute;
        const char* paragraph;
    };
    // Two cases guard the fallbacks. A device with an empty name must show the backend rather than
    // an empty paragraph, and a cpu backend reads "processor only" instead of its raw name.
    const Case cases[] = {
        {.compute = app::ComputeFacts{.backend = "cuda", .by_choice = true},
         .paragraph = "<p class=\"meta\" title=\"cuda\">processor only, as asked</p>"},
        {.compute = app::ComputeFacts{.backend = "vulkan"},
         .paragraph = "<p class=\"meta\" title=\"vulkan\">vulkan</p>"},
        {.compute = app::ComputeFacts{.backend = "cuda",
                                      .devices = {domain::DeviceInfo{.name = "CUDA0"}},
                                      .accelerated = true},
         .paragraph = "<p class=\"meta\" title=\"cuda\">CUDA0</p>"},
        {.compute = app::ComputeFacts{.backend = "cuda",
                                      .devices = {domain::DeviceInfo{.name = ""}},
                                      .accelerated = true},
         .paragraph = "<p class=\"meta\" title=\"cuda\">cuda</p>"},
        {.compute = app::ComputeFacts{.backend = "cpu", .accelerated = false},
         .paragraph = "<p class=\"meta\" title=\"cpu\">processor only</p>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.paragraph);
        app::AdminOverview overview;
        overview.server.compute = c.compute;
        EXPECT_THAT(top_cards_section(overview), HasSubstr(c.paragraph));
    }
}

// An empty deployment name must leave out the whole chip, not draw an empty one.
TEST(PageHeader, TheChipOnlyWithADeployment) {
    EXPECT_EQ(page_header(""),
              "<header><div class=\"bar\"><h1 class=\"brand\"><span "
              "class=\"mark\"></span>Velmarin</h1></div></header>");
    EXPECT_EQ(page_header("a&b"),
              "<header><div class=\"bar\"><h1 class=\"brand\"><span "
              "class=\"mark\"></span>Velmarin</h1><span class=\"chip\" "
              "title=\"deployment\">a&amp;b</span></div></header>");
}

TEST(AdminPage, SectionsComeInOrderAndEmptyOnesWriteNothing) {
    const auto page = render_admin_page(sample_overview(), sample_pairs(), at(kSampleNow));
    // Two headings stop at an opening span because more text follows inside them, and the test is
    // only about their order.
    const std::vector<std::string> headings = {
        "<h2>Enrolment code</h2>",
        "<h2>Models</h2>",
        "<h2>Graphics cards</h2>",
        "<h2>Workstation updates</h2>",
        "<h2>Administrator password</h2>",
        "<h2>Workstations <span",
        "<h2>Sharing <span",
        "<h2>Recent activity</h2>",
    };
    // The problem boxes are the starting point, so the first heading must already come after them.
    std::size_t last = page.find("<div class=\"problem\">");
    ASSERT_NE(last, std::string::npos);
    for (const auto& heading : headings) {
        SCOPED_TRACE(heading);
        const auto at_heading = page.find(heading);
        // This has to stop the test: npos is the largest possible position, so a missing heading
        // would pass the order check below.
        ASSERT_NE(at_heading, std::string::npos);
        EXPECT_GT(at_heading, last);
        last = at_heading;
    }
    // The page has one script of its own. A second tag would mean that some value was written
    // without escaping.
    EXPECT_EQ(count_of(page, "<script>"), 1U);
    // The page must not refer to anything by an absolute web address, so it renders without
    // loading from elsewhere.
    EXPECT_THAT(page, Not(HasSubstr("http")));

    // Nearly empty input: sections with nothing to show must write no heading. The failed history
    // counts as nothing to show here too, while the workstation and sharing sections stay and say
    // that they are empty.
    app::AdminOverview bare;
    bare.history = std::string("broken");
    const auto small = render_admin_page(bare, {}, at(kSampleNow));
    for (const auto* absent : {"<h2>Models</h2>", "<h2>Graphics cards</h2>",
                               "<h2>Recent activity</h2>", "class=\"chip\""}) {
        EXPECT_THAT(small, Not(HasSubstr(absent)));
    }
    EXPECT_THAT(small, HasSubstr("<section class=\"panel\"><h2>Updates</h2><form method=\"post\" "
                                 "action=\"/admin/settings/update-check\" class=\"setting\">"));
    EXPECT_THAT(small, HasSubstr("<p class=\"lead\">None has enrolled yet.</p>"));
    EXPECT_THAT(small, HasSubstr("<p class=\"lead\">No workstations are paired.</p>"));
    EXPECT_THAT(small, HasSubstr("<footer><p class=\"meta\">Rendered 2026-06-01T08:00:00Z."
                                 "</p></footer><script>"));
}

TEST(GraphicsCards, LockedAndFormattingChoices) {
    auto overview = sample_overview();
    // A reference into the overview, so each change below is seen by the next call. The sample
    // must contain cards, since the optional is read without a check.
    auto& cards = *overview.cards;
    cards.formatting = domain::FormattingChoice::card(card_id("gpu-2"));
    auto page = cards_section(overview);
    EXPECT_THAT(page, HasSubstr("<label><input type=\"radio\" name=\"on\" value=\"gpu-2\" "
                                "checked> RTX 2000</label>"));
    EXPECT_THAT(page, HasSubstr("<label><input type=\"radio\" name=\"on\" value=\"gpu-1\"> "
                                "RTX &lt;4000&gt;</label>"));
    EXPECT_THAT(page, HasSubstr("Work fills the cards in this order."));

    // No card on offer has this id. The section must not fall back to another choice, because a
    // ticked button would claim a preference nobody set.
    cards.formatting = domain::FormattingChoice::card(card_id("gpu-7"));
    EXPECT_THAT(cards_section(overview), Not(HasSubstr("checked")))
        << "a preference naming no speech or formatting card checks nothing";

    // Once start options fix the arrangement, the forms and radio buttons give way to plain
    // sentences.
    cards.fixed_by = "--cpu <x>";
    cards.warning = "the layout pass & co";
    page = cards_section(overview);
    EXPECT_THAT(page, Not(HasSubstr("<form")));
    EXPECT_THAT(page, Not(HasSubstr("type=\"radio\"")));
    EXPECT_THAT(page, HasSubstr("This server was started with --cpu &lt;x&gt;, so what each"));
    // The preference still names gpu-7 at this point, yet the line says gpu-2: it reports the card
    // formatting really runs on, held in formatting_card, and not the one asked for.
    EXPECT_THAT(page, HasSubstr("<p class=\"meta\">AI formatting runs on gpu-2.</p><p "
                                "class=\"problem\">the layout pass &amp; co</p></section>"));

    // No formatting card means the work is done by the processor, and the sentence says so instead
    // of vanishing.
    cards.formatting_card.reset();
    EXPECT_THAT(cards_section(overview),
                HasSubstr("<p class=\"meta\">AI formatting runs on the processor.</p>"));
}

// Reads a file unchanged; binary mode keeps line endings as they are on every platform. A file
// that cannot be opened gives an empty string, which the caller sees as a difference.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Catches any change to the page that the narrower tests miss. After an intended change to the
// markup or to the sample data, the stored page has to be replaced as well.
TEST(AdminPage, AFixedOverviewAtAFixedTimeIsTheGoldenPage) {
    // The macro must expand to a string literal, because it is joined to the file name by placing
    // the two side by side.
    const std::filesystem::path golden = VELMARIN_ADMIN_GOLDEN "/admin_page.html";
    const auto page = render_admin_page(sample_overview(), sample_pairs(), at(kSampleNow));
    const auto expected = read_file(golden);
    if (page != expected) {
        const auto actual = std::filesystem::temp_directory_path() / "admin_page.actual.html";
        // The unnamed stream closes at the end of this statement, so the file is complete before
        // the failure is reported. It can then be compared with the stored page or copied over it.
        std::ofstream(actual, std::ios::binary) << page;
        ADD_FAILURE() << "the page differs from " << golden << "; it was written to " << actual;
    }
}

}  // namespace
}  // namespace velmarin::infra::admin
