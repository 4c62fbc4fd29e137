/*
 * Drives the administrator's actions by handing requests straight to route_admin_request, then
 * checks the reply and what the stores behind it kept. The Actions fixture holds the rig; send()
 * signs a request in and builds the surface from the rig as it stands at that moment, so a test
 * arranges the rig first and posts afterwards. Refusals runs a table of refused changes twice,
 * once on the form path and once on the API path. The tests after it cover changes that succeed,
 * confirm pages, and installs that run in the background, whose progress has to be polled for.
 */
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin_rig.hpp"
#include "cards_rig.hpp"
#include "infra/admin/pages.hpp"
#include "infra/admin/replies.hpp"
#include "infra/admin/router.hpp"
#include "testing/support/wait.hpp"
#include "tests/app/fakes/log_sink_fake.hpp"

namespace velmarin::infra::admin {
namespace {

using namespace std::chrono_literals;
using testing::AdminRig;
using testing::body_of;
using ::testing::HasSubstr;
using testing::header_of;
using ::testing::Not;

constexpr const char* kPassword = "the administrator's password";

// The header is a fixed literal, so the expectation fails the test when another password is passed
// in, instead of letting the request be refused for a reason that is hard to see.
std::string basic(const std::string& password) {
    // "admin:" + password in Base64, written out for the one password these tests sign in with.
    EXPECT_EQ(password, kPassword);
    return "Basic YWRtaW46dGhlIGFkbWluaXN0cmF0b3IncyBwYXNzd29yZA==";
}

// "/admin/x" on the form path, "/admin/api/x" on the API path.
std::string on_path(const std::string& form_path, bool api) {
    // The 6 is the length of "/admin": "/admin/cards/pci-a/off" leaves "/cards/pci-a/off", which
    // becomes "/admin/api/cards/pci-a/off". A path that does not begin with "/admin" would be cut
    // in the wrong place.
    return api ? "/admin/api" + form_path.substr(6) : form_path;
}

// A catalogue entry alone does not make a model installed; for that its id also needs a file from
// installed(). The id doubles as display name and file name stem.
app::CatalogueEntry entry(const std::string& id, domain::ModelKind kind) {
    app::CatalogueEntry e;
    e.id = domain::ModelId(id);
    e.engine = domain::EngineId(kind == domain::ModelKind::Instruct ? "llama.cpp" : "whisper.cpp");
    e.display_name = id;
    e.file_name = id + ".bin";
    e.size_bytes = 100;
    e.kind = kind;
    return e;
}

// A model file as the directory listing would report it. The id need not be in the catalogue,
// which is how the hand-placed case gets a model the server can list but not remove.
domain::ModelFile installed(const std::string& id, domain::ModelKind kind) {
    return domain::ModelFile{.id = domain::ModelId(id),
                             .engine = domain::EngineId("whisper.cpp"),
                             .path = "/models/" + id + ".bin",
                             .kind = kind};
}

// A signed-in administrator's requests, routed as the connection task routes them.
class Actions : public ::testing::Test {
  protected:
    Actions() {
        // Has to be the same password basic() writes into its header, or send() would be answered
        // 401 throughout.
        rig_.password->reset(std::string(kPassword));
        rig_.catalogue->catalogue = {entry("small", domain::ModelKind::Transcription),
                                     entry("large", domain::ModelKind::Transcription),
                                     entry("writer", domain::ModelKind::Instruct)};
        // Only "small" has a file. That makes it the one model left to transcribe with, so
        // withholding it is refused, while "large" is there to be installed and "writer" is an
        // instruct model that does not count for transcription.
        rig_.model_files->files = {installed("small", domain::ModelKind::Transcription)};
    }
    ~Actions() override {
        // A held install must not outlive the rig's provisioner waiting for it.
        const auto rows = rig_.models->list().value_or(std::vector<app::CuratedModel>{});
        // Some cases make the listing fail, and value_or then gives no rows, where value() would
        // throw out of a destructor and end the whole run. Rows with nothing being installed are
        // cancelled as well, which does no harm.
        for (const auto& row : rows) {
            rig_.installs->cancel_install(row.model.id);
        }
        // Runs after each test, whether or not it installed a sink, so that no sink is carried
        // over into the next one.
        app::testing::FakeLogSink::uninstall();
    }

  public:
    // Gives the server cards, with the arrangement in effect.
    void with_cards(std::vector<domain::DeviceInfo> devices) {
        // Public, as is cards_store(), because the lambdas in the refusal table call them from
        // outside the class. Until this has run the rig has no cards, and card changes are
        // answered with 404.
        cards_.emplace(std::move(devices));
        cards_->cards->start();
        rig_.cards = cards_->cards;
    }
    // Dereferences cards_ without a check, so with_cards() has to come first.
    std::shared_ptr<app::testing::FakeCardSettings> cards_store() const { return cards_->store; }

  protected:
    AdminResponse send(const std::string& method, const std::string& path,
                       const std::string& body = "",
                       std::map<std::string, std::string> headers = {}) {
        // emplace leaves a header the caller already gave as it is. A test that passes
        // content-type application/json therefore keeps it, and only the headers it left out are
        // filled in.
        headers.emplace("authorization", basic(kPassword));
        headers.emplace("sec-fetch-site", "same-origin");
        headers.emplace("content-type", "application/x-www-form-urlencoded");
        // Built anew for each request, so a part of the rig that was swapped or set to null since
        // the last one, such as the relay or the cards, is what this request meets.
        AdminSurface surface{.administration = rig_.state("/srv/velmarin", nullptr),
                             .metrics = std::make_shared<Metrics>(),
                             .readiness = nullptr};
        return route_admin_request(
            std::nullopt,
            AdminRequest{.method = method, .path = path, .headers = headers, .body = body},
            surface);
    }
    AdminResponse post(const std::string& path, const std::string& body = "",
                       std::map<std::string, std::string> headers = {}) {
        return send("POST", path, body, std::move(headers));
    }

    // Polls for what a background install ends up with; generous for a loaded machine.
    template <typename Check>
    static bool eventually(Check check) {
        return velmarin::testing::wait_until(check);
    }

    // Throws if the listing fails, and gives nullopt for an id that has no row. The tests use the
    // result with -> unchecked, so they may only ask for ids in the catalogue or the model
    // directory.
    std::optional<app::CuratedModel> model_row(const std::string& id) const {
        auto rows = rig_.models->list().value();
        for (auto& row : rows) {
            if (row.model.id == domain::ModelId(id)) {
                return row;
            }
        }
        return std::nullopt;
    }

    AdminRig rig_;
    // Empty until with_cards() fills it; tests that leave it so run as a server without cards.
    std::optional<cards_rig::Rig> cards_;
};

// How a refusal looks on the form path.
enum class FormReply { ProblemPage, PlainText, ConfirmPage };

// One refused change: what to arrange, what to post, and the status and text to expect. Status and
// text hold for both paths; only the wrapping differs, and the form field says which wrapping the
// form path uses.
struct Refusal {
    std::string name;
    std::string path;  // the form path
    std::string body;
    // Runs just before the post. It is handed the rig as well as the fixture because rig_ is
    // protected and a lambda in the table could not reach it through the fixture.
    std::function<void(Actions&, AdminRig&)> arrange;
    std::uint16_t status;
    std::string text;
    FormReply form = FormReply::ProblemPage;
    // Sent in place of the defaults of send(), for cases where the header itself is the reason for
    // the refusal.
    std::map<std::string, std::string> headers = {};
};

// The bool is true for the API path and false for the form path.
class Refusals : public Actions, public ::testing::WithParamInterface<std::tuple<Refusal, bool>> {};

// For cases that need nothing arranged. Leaving arrange out would not do, since calling an empty
// std::function throws.
void no_arrangement(Actions&, AdminRig&) {}

// The names become part of the test names, so each has to be unique and made of letters and digits
// only.
const Refusal kRefusals[] = {
    // Cards.
    {.name = "CardWithoutCards",
     .path = "/admin/cards/pci-a/off",
     .arrange = no_arrangement,
     .status = 404,
     .text = "this server has no cards to arrange"},
    {.name = "CardUnknown",
     .path = "/admin/cards/pci-z/on",
     .arrange = [](Actions& t, AdminRig&) { t.with_cards({cards_rig::graphics("a")}); },
     .status = 404,
     .text = "pci-z is not a card on this server"},
    {.name = "CardsFixedByAnOption",
     .path = "/admin/cards/pci-a/up",
     .arrange =
         [](Actions& t, AdminRig&) {
             // The cards come first, because the store that fix() is called on exists only once
             // with_cards() has run.
             t.with_cards({cards_rig::graphics("a")});
             t.cards_store()->fix("--card-order");
         },
     .status = 409,
     .text = "this server was started with --card-order, so the cards cannot be changed here"},
    {.name = "CardOffNeedsConfirming",
     .path = "/admin/cards/pci-a/off",
     .arrange = [](Actions& t, AdminRig&) { t.with_cards({cards_rig::graphics("a")}); },
     .status = 409,
     .text = "This would leave dictation running on the processor, because no card would be left "
             "running it.",
     .form = FormReply::ConfirmPage},
    {.name = "CardSettingsNotSaved",
     .path = "/admin/cards/pci-b/off",
     .arrange =
         [](Actions& t, AdminRig&) {
             // Two cards, so that with b off dictation still has a to run on. With b alone the
             // change would stop at the confirm question and never reach the save that is meant to
             // fail.
             t.with_cards({cards_rig::graphics("a"), cards_rig::graphics("b")});
             t.cards_store()->refuse_saves("the database is locked");
         },
     .status = 500,
     .text = "the database is locked"},
    // Models.
    {.name = "ModelNotListed",
     .path = "/admin/models/nope/install",
     .arrange = no_arrangement,
     .status = 404,
     .text = "no model on this server is called nope"},
    {.name = "ModelInstallWithoutDownloads",
     .path = "/admin/models/large/install",
     .arrange =
         [](Actions&, AdminRig& rig) {
             // Shares the manage, policy and installs objects of the model service it replaces, so
             // only the last argument, false, sets it apart.
             rig.models =
                 std::make_shared<app::CurateModels>(rig.manage, rig.policy, rig.installs, false);
         },
     .status = 409,
     .text = "this server was started without a way to fetch models"},
    {.name = "ModelInstallRunning",
     .path = "/admin/models/large/install",
     .arrange =
         [](Actions&, AdminRig& rig) {
             // Started directly rather than by a post, so the request under test is the second
             // one. The fixture's destructor cancels it afterwards.
             ASSERT_TRUE(rig.installs->start_install(domain::ModelId("large")));
         },
     .status = 409,
     .text = "this model is already being fetched"},
    {.name = "ModelRemoveNotInCatalogue",
     .path = "/admin/models/hand-placed/remove",
     .arrange =
         [](Actions&, AdminRig& rig) {
             // Gives the directory a file whose id none of the three catalogue entries has.
             rig.model_files->files.push_back(
                 installed("hand-placed", domain::ModelKind::Transcription));
         },
     .status = 409,
     .text = domain::to_string(
         domain::ProvisionError::not_in_catalogue(domain::ModelId("hand-placed")))},
    {.name = "ModelWithholdTheOnlyOne",
     .path = "/admin/models/small/offer",
     .body = "offer=off",
     .arrange = no_arrangement,
     .status = 409,
     .text = "this is the only model workstations can still transcribe with; install or offer "
             "another one first"},
    {.name = "ModelInstallWhileTheDirectoryCannotBeListed",
     .path = "/admin/models/large/install",
     .arrange =
         [](Actions&, AdminRig& rig) {
             rig.model_files->list_error =
                 domain::TranscribeError::listing_failed("Too many open files");
         },
     .status = 503,
     .text = "the model directory could not be listed: Too many open files"},
    {.name = "ModelWithholdWhileTheDirectoryCannotBeListed",
     .path = "/admin/models/small/offer",
     .body = "offer=off",
     .arrange =
         [](Actions&, AdminRig& rig) {
             // The same post is refused with 409 in ModelWithholdTheOnlyOne. Here the listing that
             // decision rests on fails, so the answer is 503 and not a claim about which models
             // are left.
             rig.model_files->list_error =
                 domain::TranscribeError::listing_failed("Too many open files");
         },
     .status = 503,
     .text = "the model directory could not be listed: Too many open files"},
    {.name = "ModelOfferNotStored",
     .path = "/admin/models/writer/offer",
     .body = "offer=on",
     .arrange = [](Actions&, AdminRig& rig) { rig.policy->refusal = "the database is locked"; },
     .status = 500,
     .text = "the database is locked"},
    // Workstations and pairs.
    {.name = "RevokeUnknownWorkstation",
     .path = "/admin/devices/nobody/revoke",
     .arrange = no_arrangement,
     .status = 404,
     .text = "no device nobody"},
    {.name = "PairWithoutRelay",
     .path = "/admin/pairs/a/b/break",
     .arrange =
         [](Actions&, AdminRig& rig) {
             rig.relay = nullptr;
             rig.relay_store = nullptr;
         },
     .status = 404,
     .text = "this server carries no reports between workstations"},
    {.name = "PairStoreFailed",
     .path = "/admin/pairs/a/b/break",
     .arrange =
         [](Actions&, AdminRig& rig) {
             // Only the unpair operation is named, and the relay itself stays in place, so the
             // request gets past the 404 of the case above and fails in the store.
             rig.relay_store->fail("unpair", domain::StoreError::unavailable("disk I/O error"));
         },
     .status = 503,
     .text = "disk I/O error"},
    // Settings.
    {.name = "UpdateCheckRefused",
     .path = "/admin/settings/update-check",
     .body = "check=on",
     .arrange =
         [](Actions&, AdminRig& rig) {
             // WorkstationUpdatesNotStored sets this same field but expects 500: there the change
             // could not be saved, while here an option forbids it.
             rig.updates->refusal = "this server was started with --no-update-check";
         },
     .status = 409,
     .text = "this server was started with --no-update-check",
     .form = FormReply::PlainText},
    {.name = "WorkstationUpdatesNotStored",
     .path = "/admin/settings/workstation-updates",
     .body = "announce=on",
     .arrange = [](Actions&, AdminRig& rig) { rig.updates->refusal = "the database is locked"; },
     .status = 500,
     .text = "the database is locked",
     .form = FormReply::PlainText},
    {.name = "FormattingWithoutCards",
     .path = "/admin/settings/formatting",
     .body = "on=processor",
     .arrange = no_arrangement,
     .status = 404,
     .text = "this server has no cards to arrange"},
    {.name = "FormattingNoCardId",
     .path = "/admin/settings/formatting",
     .body = "on=GPU",
     .arrange = [](Actions& t, AdminRig&) { t.with_cards({cards_rig::graphics("a")}); },
     .status = 404,
     .text = "that is not a card on this server"},
    {.name = "FormattingOnNoSuchCard",
     .path = "/admin/settings/formatting",
     .body = "on=pci-z",
     .arrange = [](Actions& t, AdminRig&) { t.with_cards({cards_rig::graphics("a")}); },
     .status = 404,
     .text = "pci-z is not a card on this server"},
    {.name = "FormattingTakesTheLastSpeechCard",
     .path = "/admin/settings/formatting",
     .body = "on=pci-a",
     .arrange = [](Actions& t, AdminRig&) { t.with_cards({cards_rig::graphics("a")}); },
     .status = 409,
     .text = "This would leave dictation running on the processor, because no card would be left "
             "running it.",
     .form = FormReply::ConfirmPage},
    // The password.
    {.name = "PasswordNotAForm",
     .path = "/admin/password",
     .body = R"({"current":"a","new":"b","confirm":"b"})",
     .arrange = no_arrangement,
     .status = 400,
     .text = "that was not a form post",
     .headers = {{"content-type", "application/json"}}},
    {.name = "PasswordFieldMissing",
     .path = "/admin/password",
     .body = "current=x&new=a+new+long+password",
     .arrange = no_arrangement,
     .status = 400,
     .text = "the form was incomplete"},
    {.name = "PasswordsDiffer",
     .path = "/admin/password",
     .body = "current=x&new=a+new+long+password&confirm=another+long+password",
     .arrange = no_arrangement,
     .status = 400,
     .text = "the two new passwords are not the same"},
    {.name = "PasswordCurrentWrong",
     .path = "/admin/password",
     .body = "current=wrong&new=a+new+long+password&confirm=a+new+long+password",
     .arrange = no_arrangement,
     .status = 400,
     .text = "that is not the current password"},
    {.name = "PasswordTooShort",
     .path = "/admin/password",
     .body = "current=the+administrator%27s+password&new=short&confirm=short",
     .arrange = no_arrangement,
     .status = 400,
     .text = "an administrator password has to be at least 12 characters long"},
    {.name = "PasswordNotStored",
     .path = "/admin/password",
     .body = "current=the+administrator%27s+password&new=a+new+long+password&confirm=a+new+long+"
             "password",
     .arrange =
         [](Actions&, AdminRig& rig) {
             // The current password in the body is right and the new one long enough, so the
             // change passes the checks of the cases above and fails only when it is stored. It
             // answers 500, where a full queue answers 503.
             rig.password->fail_changes(
                 domain::AdminPasswordError::unavailable("the database is locked"));
         },
     .status = 500,
     .text = "the database is locked"},
    {.name = "PasswordQueueFull",
     .path = "/admin/password",
     .body = "current=the+administrator%27s+password&new=a+new+long+password&confirm=a+new+long+"
             "password",
     .arrange =
         [](Actions&, AdminRig& rig) {
             rig.password->fail_changes(domain::AdminPasswordError::busy(
                 "the password could not be kept: too many passwords are being checked at once; "
                 "try again in a moment"));
         },
     .status = 503,
     .text = "the password could not be kept: too many passwords are being checked at once; try "
             "again in a moment"},
};

// Arranges the case, posts it on the path the bool selects, and compares the whole reply, except
// for the confirm page, where only the parts that matter to the next post are looked for.
TEST_P(Refusals, AnswerTheirStatusAndTextInTheFormOfThePath) {
    const auto& [c, api] = GetParam();
    c.arrange(*this, rig_);
    // A failed ASSERT inside arrange leaves only that lambda, so without this check the test would
    // go on to post against a rig that is half arranged.
    if (HasFatalFailure()) {
        return;
    }
    // A refusal must not depend on what the caller accepts: the path decides.
    auto headers = c.headers;
    // Each path is told the caller wants the other one's format: HTML on the API path, JSON on the
    // form path.
    headers.emplace("accept", api ? "text/html" : "application/json");
    const auto reply = post(on_path(c.path, api), c.body, headers);

    EXPECT_EQ(reply.status, c.status);
    const auto body = body_of(reply);
    if (api) {
        EXPECT_EQ(header_of(reply, "content-type"), kJson);
        auto text = c.text;
        // An API caller has no button to press, so the reply spells out the field to send. The
        // table holds the text without that sentence, and it is added here.
        if (c.form == FormReply::ConfirmPage) {
            text += " Post confirm=yes to do it anyway.";
        }
        EXPECT_EQ(body, pretty_json(json_error_body(text)));
        return;
    }
    switch (c.form) {
        case FormReply::ProblemPage:
            EXPECT_EQ(header_of(reply, "content-type"), kTextHtml);
            // The expected page comes from the renderer itself, so a new page layout does not
            // break these cases, while a changed text does.
            EXPECT_EQ(body, render_problem_page(c.text));
            break;
        case FormReply::PlainText:
            EXPECT_EQ(header_of(reply, "content-type"), kTextPlain);
            EXPECT_EQ(body, c.text + "\n");
            break;
        case FormReply::ConfirmPage:
            EXPECT_EQ(header_of(reply, "content-type"), kTextHtml);
            // The page has to post back to the path it came from, with confirm=yes in a hidden
            // field; otherwise pressing the button would ask the same question again or change
            // something else.
            EXPECT_THAT(body, HasSubstr("action=\"" + c.path + "\""));
            EXPECT_THAT(body, HasSubstr(R"(<input type="hidden" name="confirm" value="yes">)"));
            // The hint meant for API callers must not show up on a page that has its own button.
            EXPECT_THAT(body, Not(HasSubstr("Post confirm=yes")));
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(BothPaths, Refusals,
                         ::testing::Combine(::testing::ValuesIn(kRefusals), ::testing::Bool()),
                         [](const auto& info) {
                             // CardUnknown, for example, becomes CardUnknownForm and
                             // CardUnknownApi.
                             return std::get<0>(info.param).name +
                                    (std::get<1>(info.param) ? "Api" : "Form");
                         });

TEST_F(Actions, ARefusedChangeStoresNothing) {
    with_cards({cards_rig::graphics("a")});
    // Counted after the cards have started, so a save made during the start is not taken for one
    // made by the refused posts.
    const auto saved_at_start = cards_store()->saves();
    // Both posts would take the only card away from dictation, and neither carries confirm=yes.
    post("/admin/api/cards/pci-a/off");
    post("/admin/api/settings/formatting", "on=pci-a");
    EXPECT_EQ(cards_store()->saves(), saved_at_start);
    post("/admin/api/password", "current=x&new=a+new+long+password&confirm=another+long+password");
    post("/admin/api/password", R"({"current":"x"})", {{"content-type", "application/json"}});
    EXPECT_TRUE(rig_.password->check(kPassword)) << "the password is unchanged";
    post("/admin/api/models/small/offer", "offer=off");
    EXPECT_TRUE(rig_.policy->changes.empty());
}

TEST_F(Actions, CardRepliesAreCompactAndTheFormGoesBackToThePage) {
    with_cards({cards_rig::graphics("a"), cards_rig::graphics("b")});
    // Card b can still run dictation, so this goes through without a confirm question.
    auto off = post("/admin/api/cards/pci-a/off");
    EXPECT_EQ(off.status, 200);
    EXPECT_EQ(header_of(off, "content-type"), kJson);
    EXPECT_EQ(body_of(off), R"({"card":"pci-a","off":true})");
    // The id is in none of the cards given above. Forgetting it still answers 200, unlike turning
    // on an unknown card, which is a 404.
    auto forget = post("/admin/api/cards/x/forget");
    EXPECT_EQ(forget.status, 200);
    EXPECT_EQ(body_of(forget), R"({"card":"x","forget":true})") << "an absent card is forgotten";
    auto up = post("/admin/cards/pci-b/up");
    EXPECT_EQ(up.status, 303);
    EXPECT_EQ(header_of(up, "location"), "/admin");
}

TEST_F(Actions, TheCardConfirmPageAsksForTheSameChangeAndConfirmingDoesIt) {
    with_cards({cards_rig::graphics("a")});
    auto asked = post("/admin/cards/pci-a/off");
    ASSERT_EQ(asked.status, 409);
    EXPECT_THAT(body_of(asked), HasSubstr(R"(action="/admin/cards/pci-a/off")"));
    EXPECT_THAT(body_of(asked), Not(HasSubstr(R"(name="on")"))) << "the path says it all";
    // The same path with confirm=yes added is all the page's button sends, and it turns the 409
    // into a stored change.
    auto confirmed = post("/admin/cards/pci-a/off", "confirm=yes");
    EXPECT_EQ(confirmed.status, 303);
    EXPECT_EQ(cards_store()->stored().choices.off, std::vector{cards_rig::id("pci-a")});
}

TEST_F(Actions, TheFormattingConfirmPageRepostsTheChoice) {
    with_cards({cards_rig::graphics("a")});
    auto asked = post("/admin/settings/formatting", "on=pci-a");
    ASSERT_EQ(asked.status, 409);
    const auto page = body_of(asked);
    EXPECT_THAT(page, HasSubstr(R"(action="/admin/settings/formatting")"));
    // The chosen card is in the body and not in the path, so the page has to carry it along;
    // without this field the confirmed post would lose the choice.
    EXPECT_THAT(page, HasSubstr(R"(<input type="hidden" name="on" value="pci-a">)"));
    EXPECT_THAT(page, HasSubstr(R"(<input type="hidden" name="confirm" value="yes">)"));
    auto confirmed = post("/admin/settings/formatting", "on=pci-a&confirm=yes");
    EXPECT_EQ(confirmed.status, 303);
    EXPECT_EQ(cards_store()->stored().choices.formatting,
              domain::FormattingChoice::card(cards_rig::id("pci-a")));
}

TEST_F(Actions, SettingsAnswerCompactBodies) {
    // Two cards, so that formatting can take pci-b at the end while pci-a keeps running dictation,
    // and no confirmation is asked for.
    with_cards({cards_rig::graphics("a"), cards_rig::graphics("b")});
    auto check = post("/admin/api/settings/update-check", "check=on");
    EXPECT_EQ(body_of(check), R"({"check":true})");
    EXPECT_TRUE(rig_.updates->ask_upstream);
    // Any value other than "on" counts as off and is not an error, so this turns off the check
    // switched on just before.
    auto not_on = post("/admin/settings/update-check", "check=yes");
    EXPECT_EQ(not_on.status, 303);
    EXPECT_FALSE(rig_.updates->ask_upstream) << "only \"on\" turns it on";
    // A bare value in a plain body stands for every field.
    auto announce =
        post("/admin/api/settings/workstation-updates", "  on\n", {{"content-type", "text/plain"}});
    EXPECT_EQ(body_of(announce), R"({"announce":true})");
    auto quiet = post("/admin/api/settings/workstation-updates", "announce=off");
    EXPECT_EQ(body_of(quiet), R"({"announce":false})");
    EXPECT_FALSE(rig_.updates->announce);
    auto formatting = post("/admin/api/settings/formatting", "on=processor");
    EXPECT_EQ(body_of(formatting), R"({"formatting":"processor"})");
    // An empty choice means automatic, and the reply names it "auto".
    auto automatic = post("/admin/api/settings/formatting", "on=");
    EXPECT_EQ(body_of(automatic), R"({"formatting":"auto"})");
    auto card = post("/admin/api/settings/formatting", "on=pci-b");
    EXPECT_EQ(body_of(card), R"({"formatting":"pci-b"})");
}

TEST_F(Actions, APasswordChangeLogsThatItHappenedAndNothingOfThePasswords) {
    // Installed before the post so the line is caught; the fixture's destructor takes it out
    // again.
    auto sink = app::testing::FakeLogSink::install();
    auto changed = post("/admin/api/password",
                        "current=the+administrator%27s+password&new=a+new+long+password&"
                        "confirm=a+new+long+password");
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(body_of(changed), "{\"password\":\"changed\"}\n");
    EXPECT_TRUE(rig_.password->check("a new long password"));
    auto logged = sink->with_message("the administrator password was changed from the admin page");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].target, "velmarin_infra::admin");
    EXPECT_TRUE(logged[0].fields.empty());
    // The old password no longer signs in.
    auto refused = post("/admin/api/settings/update-check", "check=on");
    EXPECT_EQ(refused.status, 401);
}

TEST_F(Actions, ModelActionsAnswerTheirOutcomes) {
    auto started = post("/admin/api/models/large/install");
    EXPECT_EQ(started.status, 200);
    EXPECT_EQ(body_of(started), "{\n  \"model\": \"large\",\n  \"outcome\": \"started\"\n}\n");
    auto stopped = post("/admin/api/models/large/cancel");
    EXPECT_EQ(body_of(stopped), "{\n  \"model\": \"large\",\n  \"outcome\": \"stopped\"\n}\n");
    // The cancel reply does not wait for the install to wind down in the background, so the row is
    // polled until it no longer shows one.
    EXPECT_TRUE(eventually([&] { return !model_row("large")->installing; }));
    auto again = post("/admin/api/models/large/cancel");
    EXPECT_EQ(again.status, 200) << "the same whether or not an install ran";

    // Without a second installed transcription model, withholding "small" would be refused with
    // 409, as in the table.
    rig_.model_files->files.push_back(installed("large", domain::ModelKind::Transcription));
    auto withheld = post("/admin/api/models/small/offer", "offer=off");
    EXPECT_EQ(body_of(withheld),
              "{\n  \"model\": \"small\",\n  \"outcome\": {\n    \"offered\": false\n  }\n}\n");
    EXPECT_FALSE(model_row("small")->offered);
    // The body is empty, and a missing offer field counts as withholding.
    auto writer = post("/admin/models/writer/offer");
    EXPECT_EQ(writer.status, 303) << "withholding an instruct model is never refused";

    auto removed = post("/admin/api/models/small/remove");
    EXPECT_EQ(body_of(removed),
              "{\n  \"model\": \"small\",\n  \"outcome\": {\n    \"reclaimed_bytes\": 0\n  }\n}\n");
    auto form = post("/admin/models/large/install");
    EXPECT_EQ(form.status, 303);
}

// The second Install click of an administrator must not wipe the first one's progress.
TEST_F(Actions, ASecondInstallWhileTheFirstRunsIsRefusedAndLeavesItsProgress) {
    auto first = post("/admin/api/models/large/install");
    ASSERT_EQ(first.status, 200);
    // The install runs in the background, so the test first waits until the provisioner has been
    // entered, and then for the progress of 10 bytes to reach the row.
    rig_.provisioner->wait_for_installs(1);
    ASSERT_TRUE(eventually([&] {
        auto row = model_row("large");
        return row->installing && row->installing->downloaded_bytes == 10;
    }));

    auto second = post("/admin/api/models/large/install");
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(body_of(second), pretty_json(json_error_body("this model is already being fetched")));
    auto progress = model_row("large")->installing;
    ASSERT_TRUE(progress) << "the first install still shows";
    EXPECT_EQ(progress->downloaded_bytes, 10u);
    EXPECT_EQ(progress->total_bytes, 100u);

    // Lets the held install finish successfully. The count of 1 below then shows that the refused
    // click never reached the provisioner.
    rig_.provisioner->release({});
    EXPECT_TRUE(eventually([&] { return !model_row("large")->installing; }));
    EXPECT_EQ(rig_.provisioner->installs(), 1);
}

TEST_F(Actions, AFailedInstallIsForgottenWhenItIsStartedAgain) {
    ASSERT_EQ(post("/admin/api/models/large/install").status, 200);
    rig_.provisioner->wait_for_installs(1);
    // Ends the held install with an error, which the row keeps as its failure until the next
    // start.
    rig_.provisioner->release(std::unexpected(domain::ProvisionError::network("no route")));
    ASSERT_TRUE(eventually([&] { return model_row("large")->failure.has_value(); }));

    EXPECT_EQ(post("/admin/api/models/large/install").status, 200);
    // Read straight after the post, without polling: the old failure has to be gone by the time
    // the new start is answered.
    EXPECT_EQ(model_row("large")->failure, std::nullopt);
    rig_.provisioner->wait_for_installs(2);
}

TEST_F(Actions, ARevokeAnswersItsViewAndIsInTheHistory) {
    rig_.enrol_workstation("hw-1");
    const auto id = rig_.enrol->list_devices()->front().id.text();
    // Set once more after the enrolment, so that the header from basic() matches for the posts
    // that follow.
    rig_.password->reset(std::string(kPassword));
    auto revoked = post("/admin/api/devices/" + id + "/revoke");
    EXPECT_EQ(revoked.status, 200);
    EXPECT_EQ(body_of(revoked), "{\n  \"device\": \"" + id + "\",\n  \"status\": \"revoked\"\n}\n");
    EXPECT_EQ(rig_.enrol->list_devices()->front().status, domain::DeviceStatus::Revoked);
    EXPECT_EQ(rig_.audit->events().back().event, "revoked");
    auto again = post("/admin/devices/" + id + "/revoke");
    EXPECT_EQ(again.status, 303) << "revoking twice succeeds again";
}

TEST_F(Actions, APairBreakAnswersTheIdsInPathOrder) {
    ASSERT_TRUE(rig_.relay_store->pair(domain::DeviceId("a"), domain::DeviceId("b")));
    // The pair was made as a and b but is broken as b and a. The order does not matter for finding
    // it, and the reply repeats the order of the path.
    auto broken = post("/admin/api/pairs/b/a/break");
    EXPECT_EQ(broken.status, 200);
    EXPECT_EQ(body_of(broken),
              "{\n  \"workstations\": [\n    \"b\",\n    \"a\"\n  ],\n  \"status\": "
              "\"unpaired\"\n}\n");
    EXPECT_EQ(rig_.relay_store->are_paired(domain::DeviceId("a"), domain::DeviceId("b")), false);
    // The pair is already broken, and breaking it again still succeeds.
    EXPECT_EQ(post("/admin/pairs/a/b/break").status, 303);
}

TEST_F(Actions, TheInstallerDownloadAnswersInPlainTextUntilThereIsAFile) {
    // Asks for JSON, yet the refusals below have to come as plain text.
    const std::map<std::string, std::string> json{{"accept", "application/json"}};
    auto none = send("GET", "/admin/clients/windows", "", json);
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(header_of(none, "content-type"), kTextPlain);
    EXPECT_EQ(body_of(none), "this server holds no windows client\n");

    app::ClientRelease release{.version = "2.4.0",
                               .file_name = "Velmarin Setup 2.4.0.exe",
                               .sources = {},
                               .sha256 = std::string(64, 'a'),
                               .size_bytes = 1234,
                               .platform = domain::Platform::Windows};
    // A release without a path is one the server knows of but does not hold yet: 503, where no
    // release at all is 404.
    rig_.clients->installers = {app::ClientInstaller{.release = release, .path = std::nullopt}};
    auto fetching = send("GET", "/admin/clients/windows", "", json);
    EXPECT_EQ(fetching.status, 503);
    EXPECT_EQ(body_of(fetching), "the windows client 2.4.0 is still being fetched\n");

    rig_.clients->installers = {
        app::ClientInstaller{.release = release, .path = "/srv/clients/setup.exe"}};
    auto file = send("GET", "/admin/clients/windows");
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(header_of(file, "content-type"), kOctetStream);
    EXPECT_EQ(header_of(file, "content-disposition"),
              "attachment; filename=\"Velmarin_Setup_2.4.0.exe\"");
    // The reply carries the path and length of the file, not its bytes, so no such file has to
    // exist for this test. The length is the release's size_bytes, and the spaces in the file name
    // became underscores in the header above.
    const auto& body = std::get<FileBody>(file.body);
    EXPECT_EQ(body.path, "/srv/clients/setup.exe");
    EXPECT_EQ(body.length, 1234u);
    EXPECT_EQ(send("GET", "/admin/clients/macos").status, 404);
}

TEST_F(Actions, IdsFromThePathAreEscapedWhereverTheyAreShown) {
    // The percent signs come back just as they were sent, so the id is not decoded on the way; the
    // quote is escaped for JSON. On the page below, the angle brackets are escaped for HTML
    // instead.
    auto api = post("/admin/api/models/%3Cb%3E\"x/install");
    EXPECT_EQ(api.status, 404);
    EXPECT_EQ(body_of(api),
              "{\n  \"error\": \"no model on this server is called "
              "%3Cb%3E\\\"x\"\n}\n");
    auto page = post("/admin/devices/<script>/revoke");
    EXPECT_EQ(page.status, 404);
    EXPECT_THAT(body_of(page), Not(HasSubstr("<script>")));
    EXPECT_THAT(body_of(page), HasSubstr("&lt;script&gt;"));
}

TEST_F(Actions, TheOverviewIsTheWholeStateAsJson) {
    rig_.enrol_workstation("hw-1");
    rig_.password->reset(std::string(kPassword));
    auto overview = send("GET", "/admin/api/overview");
    EXPECT_EQ(overview.status, 200);
    EXPECT_EQ(header_of(overview, "content-type"), kJson);
    const auto parsed = nlohmann::ordered_json::parse(body_of(overview));
    EXPECT_EQ(parsed["deployment"], testing::kDeployment);
    ASSERT_EQ(parsed["devices"].size(), 1u);
    EXPECT_EQ(parsed["devices"][0]["status"], "active");
    EXPECT_EQ(parsed["history"][0]["event"], "enrolled");
    // All three catalogue entries are listed, though only "small" is installed.
    EXPECT_EQ(parsed["models"].size(), 3u);

    // One part that cannot be read fails the whole overview with its error, rather than giving a
    // state with the devices left out.
    rig_.devices->fail(app::testing::FakeDeviceRegistry::Op::List,
                       domain::StoreError::unavailable("the database is locked"));
    auto failed = send("GET", "/admin/api/overview");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(body_of(failed), pretty_json(json_error_body("the database is locked")));
}

}  // namespace
}  // namespace velmarin::infra::admin
