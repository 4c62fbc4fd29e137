#include <arpa/inet.h>
#include <netinet/in.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin_rig.hpp"
#include "infra/admin/replies.hpp"
#include "infra/admin/router.hpp"
#include "tests/app/fakes/log_sink_fake.hpp"
#include "tests/app/fakes/relay_fake.hpp"

namespace velmarin::infra::admin {
namespace {

using testing::AdminRig;
using testing::body_of;
using ::testing::HasSubstr;
using testing::header_of;
using ::testing::Not;

constexpr const char* kPassword = "correct horse battery";
constexpr const char* kHost = "127.0.0.1:9080";

class FixedReadiness final : public app::ReadinessProbe {
  public:
    app::Readiness readiness() const override {
        return {.ready = false, .text = "no speech runtime was loaded"};
    }
};

class Router : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("admin-router-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        code_ = std::make_shared<SetupCode>(*SetupCode::make_or_reuse(dir_));
        code_text_ = read_code();
        surface_.administration = rig_.state(dir_.string(), code_);
        surface_.metrics = std::make_shared<Metrics>();
        surface_.readiness = std::make_shared<FixedReadiness>();
    }
    void TearDown() override {
        app::testing::FakeLogSink::uninstall();
        std::filesystem::remove_all(dir_);
    }

    std::string read_code() const {
        std::ifstream in(dir_ / SetupCode::kFileName);
        std::string code;
        in >> code;
        return code;
    }

    AdminResponse route(AdminRequest request) const {
        return route_admin_request(std::nullopt, request, surface_);
    }
    static AdminRequest get(std::string path, std::map<std::string, std::string> headers = {}) {
        return AdminRequest{.method = "GET", .path = std::move(path), .headers = headers};
    }
    // A form post as a browser on the admin page sends it.
    static AdminRequest post(std::string path, std::string body,
                             std::map<std::string, std::string> headers = {}) {
        headers.emplace("content-type", "application/x-www-form-urlencoded");
        headers.emplace("sec-fetch-site", "same-origin");
        return AdminRequest{
            .method = "POST", .path = std::move(path), .headers = headers, .body = body};
    }
    static std::map<std::string, std::string> signed_in(std::string password = kPassword) {
        return {{"authorization", "Basic " + base64("admin:" + password)}};
    }
    static std::string base64(const std::string& text) {
        static const char* alphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        unsigned bits = 0;
        int held = 0;
        for (unsigned char c : text) {
            bits = (bits << 8) | c;
            held += 8;
            while (held >= 6) {
                held -= 6;
                out += alphabet[(bits >> held) & 63];
            }
        }
        if (held > 0) {
            out += alphabet[(bits << (6 - held)) & 63];
        }
        while (out.size() % 4 != 0) {
            out += '=';
        }
        return out;
    }
    std::string claim_body(const std::string& password, const std::string& confirm) const {
        return "code=" + code_text_ + "&password=" + password + "&confirm=" + confirm;
    }

    AdminRig rig_;
    std::filesystem::path dir_;
    std::shared_ptr<SetupCode> code_;
    std::string code_text_;
    AdminSurface surface_;
};

TEST_F(Router, ProbesAnswerWithoutSignInInEveryState) {
    rig_.password->reset(kPassword);
    auto health = route(get("/healthz?x=1"));
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(body_of(health), "ok\n");
    auto ready = route(get("/readyz"));
    EXPECT_EQ(ready.status, 503);
    EXPECT_EQ(body_of(ready), "no speech runtime was loaded\n");
    auto metrics = route(get("/metrics"));
    EXPECT_EQ(metrics.status, 200);
    EXPECT_EQ(header_of(metrics, "content-type"), "text/plain; version=0.0.4");

    auto posted = route(AdminRequest{.method = "POST", .path = "/healthz"});
    EXPECT_EQ(posted.status, 404);
    EXPECT_EQ(body_of(posted), "velmarin admin. try /healthz, /readyz, /metrics or /admin\n");
}

TEST_F(Router, AChangeMustComeFromThisVeryPage) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> headers;
        bool refused;
    };
    const Case cases[] = {
        {.name = "cross-site", .headers = {{"sec-fetch-site", "cross-site"}}, .refused = true},
        {.name = "same-site", .headers = {{"sec-fetch-site", "same-site"}}, .refused = true},
        {.name = "typed", .headers = {{"sec-fetch-site", "none"}}, .refused = false},
        {.name = "same origin", .headers = {{"sec-fetch-site", "same-origin"}}, .refused = false},
        {.name = "nothing", .headers = {{"host", kHost}}, .refused = true},
        {.name = "origin",
         .headers = {{"host", kHost}, {"origin", "http://127.0.0.1:9080"}},
         .refused = false},
        {.name = "origin case and default port",
         .headers = {{"host", "Admin.Example"}, {"origin", "http://admin.example:80"}},
         .refused = false},
        {.name = "other port",
         .headers = {{"host", kHost}, {"origin", "http://127.0.0.1:9081"}},
         .refused = true},
        {.name = "other host",
         .headers = {{"host", kHost}, {"origin", "http://evil.example"}},
         .refused = true},
        {.name = "null origin", .headers = {{"host", kHost}, {"origin", "null"}}, .refused = true},
        {.name = "origin wins over referer",
         .headers = {{"host", kHost},
                     {"origin", "http://evil.example"},
                     {"referer", "http://127.0.0.1:9080/admin"}},
         .refused = true},
        {.name = "referer",
         .headers = {{"host", kHost}, {"referer", "http://127.0.0.1:9080/admin?x#y"}},
         .refused = false},
        {.name = "referer with user",
         .headers = {{"host", kHost}, {"referer", "http://127.0.0.1:9080@evil.example/"}},
         .refused = true},
        {.name = "no host", .headers = {{"origin", "http://127.0.0.1:9080"}}, .refused = true},
        {.name = "ipv6",
         .headers = {{"host", "[::1]:9080"}, {"origin", "http://[::1]:9080"}},
         .refused = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = AdminRequest{
            .method = "POST", .path = "/admin/setup", .headers = c.headers, .body = "x"};
        auto reply = route(request);
        if (c.refused) {
            EXPECT_EQ(reply.status, 403);
            EXPECT_THAT(body_of(reply),
                        HasSubstr("this admin page only accepts changes made from itself"));
        } else {
            EXPECT_NE(reply.status, 403);
        }
    }
    EXPECT_EQ(route(get("/admin", {{"sec-fetch-site", "cross-site"}})).status, 200)
        << "reading is never refused by the guard";
}

TEST_F(Router, ASidecarHasNothingToAdminister) {
    surface_.administration.reset();
    auto page = route(get("/admin"));
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(body_of(page), HasSubstr("Nothing to administer"));
    auto json = route(get("/admin/api/overview", {{"accept", "application/json"}}));
    EXPECT_EQ(json.status, 404);
    EXPECT_THAT(body_of(json), HasSubstr("this deployment has nothing to administer"));
}

TEST_F(Router, TheFirstRunShowsTheFormAndSendsEverythingElseToIt) {
    auto page = route(get("/admin"));
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(body_of(page), HasSubstr("Set this server&#39;s administrator password"));
    EXPECT_THAT(body_of(page), HasSubstr(code_->path().string()));
    EXPECT_THAT(body_of(page), Not(HasSubstr(code_text_))) << "the page never shows the code";

    auto overview = route(get("/admin/api/overview", {{"accept", "application/json"}}));
    EXPECT_EQ(overview.status, 409);
    EXPECT_THAT(body_of(overview), HasSubstr("\"setup_required\": true"));
    auto browser = route(get("/admin/api/overview"));
    EXPECT_EQ(browser.status, 303);
    EXPECT_EQ(header_of(browser, "location"), "/admin");
}

TEST_F(Router, AClaimNeedsTheCodeAndTwoEqualUsablePasswords) {
    struct Case {
        const char* name;
        std::string body;
        int status;
        const char* text;
    };
    const std::string good = "a-long-enough-password";
    const Case cases[] = {
        {.name = "no code",
         .body = "password=" + good + "&confirm=" + good,
         .status = 400,
         .text = "the form was incomplete"},
        {.name = "wrong code",
         .body = "code=0123456789abcdef0123456789abcdef&password=" + good + "&confirm=" + good,
         .status = 403,
         .text = "that is not this server&#39;s setup code"},
        {.name = "code prefix",
         .body = "code=" + code_text_.substr(0, 31) + "&password=" + good + "&confirm=" + good,
         .status = 403,
         .text = "that is not this server&#39;s setup code"},
        {.name = "differ",
         .body = claim_body(good, good + "x"),
         .status = 400,
         .text = "the two passwords are not the same"},
        {.name = "short",
         .body = claim_body("short", "short"),
         .status = 400,
         .text = "an administrator password has to be at least 12 characters long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = route(post("/admin/setup", c.body));
        EXPECT_EQ(reply.status, c.status);
        EXPECT_THAT(body_of(reply), HasSubstr(c.text));
        EXPECT_THAT(body_of(reply), HasSubstr("name=\"code\"")) << "the first-run page again";
        EXPECT_FALSE(rig_.password->is_set());
    }
    auto json =
        route(post("/admin/api/setup", "password=x&confirm=x", {{"accept", "application/json"}}));
    EXPECT_EQ(json.status, 400);
    EXPECT_EQ(body_of(json), "{\n  \"error\": \"the form was incomplete\"\n}\n");

    auto sink = app::testing::FakeLogSink::install();
    auto done = route(post("/admin/api/setup", claim_body(good, good)));
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(body_of(done), "{\"claimed\":true}\n");
    EXPECT_TRUE(rig_.password->check(good));
    EXPECT_FALSE(std::filesystem::exists(dir_ / SetupCode::kFileName));
    auto logged = sink->with_message(
        "this deployment now has an administrator password. Workstations can enrol.");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].field("from"), "");

    auto again = route(post("/admin/setup", claim_body(good, good)));
    EXPECT_EQ(again.status, 401) << "once claimed, the setup path needs sign-in";
}

TEST_F(Router, AFormClaimIsSentBackToThePage) {
    auto done =
        route(post("/admin/setup", claim_body("a-long-enough-password", "a-long-enough-password")));
    EXPECT_EQ(done.status, 303);
    EXPECT_EQ(header_of(done, "location"), "/admin");
}

TEST_F(Router, AClaimWithoutACodeMadeAtStartIsRefused) {
    surface_.administration->setup_code.reset();
    auto reply =
        route(post("/admin/setup", claim_body("a-long-enough-password", "a-long-enough-password")));
    EXPECT_EQ(reply.status, 403);
    EXPECT_FALSE(rig_.password->is_set());
}

TEST_F(Router, WorkstationsWithoutAPasswordNeedThePasswordSetAtTheMachine) {
    rig_.enrol_workstation("hw-1");
    auto page =
        route(post("/admin/setup", claim_body("a-long-enough-password", "a-long-enough-password")));
    EXPECT_EQ(page.status, 409);
    EXPECT_THAT(body_of(page), HasSubstr("--data-dir " + dir_.string() + " --set-admin-password"));
    EXPECT_FALSE(rig_.password->is_set());
    auto json = route(get("/admin", {{"accept", "application/json"}}));
    EXPECT_EQ(json.status, 409);
    EXPECT_THAT(body_of(json), HasSubstr("Set one on the server itself with --set-admin-password"));
}

TEST_F(Router, BasicSignInTakesEverythingAfterTheFirstColon) {
    rig_.password->reset("pass:with:colons");
    struct Case {
        const char* name;
        std::string authorization;
        bool in;
    };
    const Case cases[] = {
        {.name = "right", .authorization = "Basic " + base64("admin:pass:with:colons"), .in = true},
        {.name = "lower-case scheme, blanks",
         .authorization = "basic   " + base64("x:pass:with:colons") + " ",
         .in = true},
        {.name = "capitals",
         .authorization = "BASIC " + base64("admin:pass:with:colons"),
         .in = false},
        {.name = "no colon",
         .authorization =
             "Basic " + base64("pass:with:colons").substr(0, 0) + base64("passwithcolons"),
         .in = false},
        {.name = "wrong", .authorization = "Basic " + base64("admin:pass:with"), .in = false},
        {.name = "bearer", .authorization = "Bearer x", .in = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = route(get("/admin/nothing-here", {{"authorization", c.authorization}}));
        EXPECT_EQ(reply.status, c.in ? 404 : 401);
    }
    auto challenge = route(get("/admin"));
    EXPECT_EQ(header_of(challenge, "www-authenticate"),
              R"(Basic realm="Velmarin", charset="UTF-8")");
}

PeerAddress peer_at(const char* ip) {
    PeerAddress peer;
    auto& in = reinterpret_cast<sockaddr_in&>(peer.storage);
    in.sin_family = AF_INET;
    in.sin_port = htons(40000);
    ::inet_pton(AF_INET, ip, &in.sin_addr);
    peer.length = sizeof in;
    return peer;
}

TEST_F(Router, AnAddressThatGuessesTooOftenIsTurnedAwayAndNoOtherIs) {
    rig_.password->reset(kPassword);
    const auto guesser = peer_at("192.0.2.7");
    const auto admin = peer_at("192.0.2.8");
    auto sign_in = [&](const PeerAddress& peer, const std::string& password) {
        return route_admin_request(peer, get("/admin/nothing", signed_in(password)), surface_);
    };
    for (int attempt = 1; attempt <= 10; ++attempt) {
        EXPECT_EQ(sign_in(guesser, "guess " + std::to_string(attempt)).status, 401) << attempt;
    }
    auto turned_away = sign_in(guesser, "guess 11");
    EXPECT_EQ(turned_away.status, 429);
    EXPECT_EQ(body_of(turned_away), "too many wrong passwords; try again in a minute\n");
    EXPECT_EQ(header_of(turned_away, "content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(sign_in(guesser, kPassword).status, 429) << "not even the right one, for a minute";

    EXPECT_EQ(sign_in(admin, kPassword).status, 404) << "another address signs in at once";
    EXPECT_EQ(sign_in(admin, "one slip").status, 401);
    EXPECT_EQ(route_admin_request(guesser, get("/healthz"), surface_).status, 200)
        << "the probes need no sign-in";
}

TEST_F(Router, TheRightPasswordFromAGuessersAddressErasesNoWrongOne) {
    rig_.password->reset(kPassword);
    // A shared machine: a guesser and the administrator behind one address.
    const auto shared = peer_at("192.0.2.9");
    auto sign_in = [&](const std::string& password) {
        return route_admin_request(shared, get("/admin/nothing", signed_in(password)), surface_);
    };
    for (int attempt = 1; attempt <= 9; ++attempt) {
        ASSERT_EQ(sign_in("guess " + std::to_string(attempt)).status, 401) << attempt;
        EXPECT_EQ(sign_in(kPassword).status, 404) << "the administrator is let in";
    }
    EXPECT_EQ(sign_in("guess 10").status, 401);
    EXPECT_EQ(sign_in("guess 11").status, 429) << "ten wrong, however many right between them";
}

TEST_F(Router, APasswordThatCouldNotBeCheckedIsNotAWrongOne) {
    rig_.password->reset(kPassword);
    rig_.password->fail_checks(
        domain::AdminPasswordError::unavailable("the password could not be checked"));
    for (int attempt = 0; attempt < 12; ++attempt) {
        auto reply = route(get("/admin", signed_in()));
        ASSERT_EQ(reply.status, 503) << "attempt " << attempt << ": never counted as a guess";
        EXPECT_EQ(body_of(reply), "the password could not be checked\n");
        EXPECT_EQ(header_of(reply, "www-authenticate"), "<absent>");
    }
}

TEST_F(Router, KnownActionPathsWithTheWrongMethodSaySo) {
    rig_.password->reset(kPassword);
    struct Case {
        const char* path;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {.path = "/admin/cards/gpu-1/on", .status = 405, .body = "changing a card is a POST\n"},
        {.path = "/admin/api/models/x/install",
         .status = 405,
         .body = "changing a model is a POST\n"},
        {.path = "/admin/pairs/a/b/break", .status = 405, .body = "breaking a pair is a POST\n"},
        {.path = "/admin/devices/d/revoke",
         .status = 405,
         .body = "revoking a workstation is a POST\n"},
        {.path = "/admin/clients/linux",
         .status = 404,
         .body = "velmarin admin. try /admin, /admin/api/overview, /admin/clients/<platform>, or "
                 "POST /admin/api/devices/<id>/revoke\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto reply = route(get(c.path, signed_in()));
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(body_of(reply), c.body);
    }
    auto json = route(get("/admin/api/nothing", [] {
        auto headers = signed_in();
        headers.emplace("accept", "application/json");
        return headers;
    }()));
    EXPECT_EQ(body_of(json), "{\n  \"error\": \"no such admin endpoint\"\n}\n");
}

TEST_F(Router, ThePageShowsTheOverviewAndThePairsOfEnrolledWorkstations) {
    rig_.enrol_workstation("hw-1");
    rig_.enrol_workstation("hw-2");
    rig_.password->reset(kPassword);
    const auto devices = *rig_.enrol->list_devices();
    ASSERT_EQ(devices.size(), 2U);
    auto relay = std::make_shared<app::testing::FakeRelayStore>();
    ASSERT_TRUE(relay->pair(devices[0].id, devices[1].id));
    ASSERT_TRUE(relay->pair(devices[0].id, domain::DeviceId("zz-gone")));
    surface_.administration->relay_store = relay;

    for (const auto* path : {"/admin", "/admin/", "/admin?x=1"}) {
        SCOPED_TRACE(path);
        auto reply = route(get(path, signed_in()));
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(header_of(reply, "content-type"), kTextHtml);
        const auto page = body_of(reply);
        EXPECT_THAT(page, HasSubstr("<h2>Sharing <span class=\"count\">1 paired</span></h2>"));
        EXPECT_THAT(page, HasSubstr("<strong>PC hw-1</strong>"));
        EXPECT_THAT(page, Not(HasSubstr("zz-gone"))) << "a pair naming an unknown workstation";
        EXPECT_THAT(page, HasSubstr("<footer><p class=\"meta\">Rendered "));
    }
    auto head = route(AdminRequest{.method = "HEAD", .path = "/admin", .headers = signed_in()});
    EXPECT_EQ(head.status, 200);

    relay->fail("pairs", domain::StoreError::unavailable("the relay tables are locked"));
    const auto page = body_of(route(get("/admin", signed_in())));
    EXPECT_THAT(page, HasSubstr("No workstations are paired."));
    EXPECT_THAT(page, Not(HasSubstr("the relay tables are locked")));

    surface_.administration->relay_store.reset();
    EXPECT_THAT(body_of(route(get("/admin", signed_in()))),
                HasSubstr("No workstations are paired."));
}

TEST_F(Router, AFailedOverviewIsAProblemPageWithStatus200) {
    rig_.enrol_workstation("hw-1");
    rig_.password->reset(kPassword);
    rig_.devices->fail(app::testing::FakeDeviceRegistry::Op::List,
                       domain::StoreError::unavailable("database <disk> image is malformed"));
    auto reply = route(get("/admin", signed_in()));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(header_of(reply, "content-type"), kTextHtml);
    EXPECT_THAT(body_of(reply), HasSubstr("This server could not answer"));
    EXPECT_THAT(body_of(reply), HasSubstr("database &lt;disk&gt; image is malformed"));
}

}  // namespace
}  // namespace velmarin::infra::admin
