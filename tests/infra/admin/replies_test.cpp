#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "infra/admin/replies.hpp"

namespace velmarin::infra::admin {
namespace {

AdminRequest form_post(std::string body) {
    return AdminRequest{
        .method = "POST",
        .path = "/admin/setup",
        .headers = {{"content-type", "application/x-www-form-urlencoded; charset=UTF-8"}},
        .body = std::move(body)};
}

TEST(FormField, DecodesTheFirstMatchingValue) {
    struct Case {
        std::string body;
        std::optional<std::string> a;
    };
    const Case cases[] = {
        {.body = "a=1&a=2", .a = "1"},
        {.body = "a", .a = std::nullopt},
        {.body = "a=", .a = ""},
        {.body = "&&b=2&a=x=y", .a = "x=y"},
        {.body = "a=%41", .a = "A"},
        {.body = "a=%4", .a = "%4"},
        {.body = "a=%zz", .a = "%zz"},
        {.body = "a=%+A", .a = "% A"},
        {.body = "a=a+b", .a = "a b"},
        {.body = "a=%FF", .a = "\xEF\xBF\xBD"},
        {.body = "%61=1", .a = std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(form_field(form_post(c.body), "a"), c.a);
    }
}

TEST(FormField, ABodyThatIsNoFormIsTheTrimmedValueOfEveryField) {
    AdminRequest plain{.method = "POST",
                       .path = "/",
                       .headers = {{"content-type", "text/plain"}},
                       .body = "  on\n"};
    EXPECT_EQ(form_field(plain, "check"), "on");
    EXPECT_EQ(form_field(plain, "anything"), "on");
    plain.body = "";
    EXPECT_EQ(form_field(plain, "check"), std::nullopt);
}

TEST(Replies, WantsJsonIsASubstringTestOfAccept) {
    AdminRequest request{.headers = {{"accept", "text/html, application/json;q=0.1"}}};
    EXPECT_TRUE(wants_json(request));
    EXPECT_FALSE(wants_json(AdminRequest{.headers = {{"accept", "text/html"}}}));
    EXPECT_FALSE(wants_json(AdminRequest{}));
}

TEST(PathParsers, AcceptOnlyTheirOwnShapes) {
    EXPECT_FALSE(parse_model_action_path("/admin/api/models/a/b/install"));
    EXPECT_FALSE(parse_model_action_path("/admin/models//install"));
    EXPECT_FALSE(parse_model_action_path("/admin/models/x/install/"));
    auto model = parse_model_action_path("/admin/models/x/offer");
    ASSERT_TRUE(model);
    EXPECT_EQ(model->model, "x");
    EXPECT_EQ(model->action, ModelAction::Offer);
    EXPECT_FALSE(model->api);

    EXPECT_FALSE(parse_card_action_path("/admin/cards/GPU-1/on"));
    EXPECT_FALSE(parse_card_action_path("/admin/cards/gpu-1/on/x"));
    auto card = parse_card_action_path("/admin/api/cards/gpu-1/forget");
    ASSERT_TRUE(card);
    EXPECT_EQ(card->action, "forget");
    EXPECT_TRUE(card->api);

    EXPECT_FALSE(parse_pair_break_path("/admin/pairs/a/b/c/break"));
    EXPECT_FALSE(parse_pair_break_path("/admin/pairs//b/break"));
    auto pair = parse_pair_break_path("/admin/api/pairs/a/b/break");
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->first, "a");
    EXPECT_EQ(pair->second, "b");
    EXPECT_TRUE(pair->api);

    EXPECT_FALSE(parse_client_path("/admin/clients/Windows"));
    EXPECT_FALSE(parse_client_path("/admin/api/clients/windows"));
    EXPECT_EQ(parse_client_path("/admin/clients/macos"), domain::Platform::Macos);

    EXPECT_FALSE(parse_device_revoke_path("/admin/devices//revoke"));
    EXPECT_FALSE(parse_device_revoke_path("/admin/devices/a/b/revoke"));
    auto revoke = parse_device_revoke_path("/admin/devices/dev-1/revoke");
    ASSERT_TRUE(revoke);
    EXPECT_EQ(revoke->device, "dev-1");
    EXPECT_FALSE(revoke->api);
}

TEST(Replies, ASeeOtherHasNoBodyAndItsTwoHeadersInOrder) {
    auto reply = see_other("/admin");
    EXPECT_EQ(reply.status, 303);
    ASSERT_EQ(reply.headers.size(), 2u);
    EXPECT_EQ(reply.headers[0].first, "content-type");
    EXPECT_EQ(reply.headers[1], (std::pair<std::string, std::string>{"location", "/admin"}));
    EXPECT_EQ(std::get<Bytes>(reply.body), "");
}

TEST(Replies, TheChallengeNamesTheRealmAndCharset) {
    auto reply = password_required_response();
    EXPECT_EQ(reply.status, 401);
    ASSERT_EQ(reply.headers.size(), 2u);
    EXPECT_EQ(reply.headers[1].second, R"(Basic realm="Velmarin", charset="UTF-8")");
    EXPECT_EQ(reply.headers[1].second.size(), 39u);
}

TEST(Replies, ADownloadNameKeepsOnlySafeCharacters) {
    auto reply = download_response("/tmp/x", 10, "velmarin 1.7.1+b\"; x=\r\n\xc3\xa9-setup_64.exe");
    ASSERT_EQ(reply.headers.size(), 2u);
    EXPECT_EQ(reply.headers[1].second,
              "attachment; filename=\"velmarin_1.7.1+b___x_____-setup_64.exe\"");
    EXPECT_EQ(std::get<FileBody>(reply.body).length, 10u);
}

TEST(Replies, JsonIsPrettyWithALineFeedAndErrorsCarryTheirText) {
    auto error = json_error_response(404, "no such admin endpoint");
    EXPECT_EQ(std::get<Bytes>(error.body), "{\n  \"error\": \"no such admin endpoint\"\n}\n");
    auto setup = setup_required_response();
    EXPECT_EQ(setup.status, 409);
    EXPECT_EQ(std::get<Bytes>(setup.body),
              "{\n  \"error\": \"this server has no administrator password yet; set one at "
              "/admin\",\n  \"setup_required\": true\n}\n");
    nlohmann::ordered_json broken = nlohmann::ordered_json::object();
    broken["name"] = "\xff";
    auto reply = json_response(200, broken);
    EXPECT_EQ(reply.status, 500) << "a value that cannot be written is the writer's error";
}

}  // namespace
}  // namespace velmarin::infra::admin
