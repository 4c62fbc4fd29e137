/*
 * Checks how an authorization value becomes a token and then a subject. The table test feeds raw
 * strings to bearer_token, while the fixture tests put client metadata on a server context and
 * pass it to bearer_subject with a fake authority. That fake's record of presented tokens shows
 * whether a refusal came before or after the authority was asked.
 */
#include "services/bearer.hpp"

#include <grpcpp/test/server_context_test_spouse.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_tokens.hpp"

namespace velmarin::services {
namespace {

TEST(BearerToken, ReadsOnlyTheExactSchemeOverVisibleText) {
    struct Case {
        std::string value;
        std::optional<std::string> token;
    };
    // Spaces and tabs around the token are dropped and inner ones kept, but the scheme itself must
    // be followed by a space. The NUL case passes its length, 11, because a plain literal would
    // end at "Bearer ab" and be accepted.
    const std::vector<Case> cases = {
        {"Bearer abc", "abc"},
        {"Bearer   abc \t", "abc"},
        {"Bearer a b", "a b"},
        {"Bearer ", ""},
        {"Bearer \t ", ""},
        {"Bearer\tabc", std::nullopt},
        {"Bearer", std::nullopt},
        {"bearer abc", std::nullopt},
        {"BEARER abc", std::nullopt},
        {"Basic abc", std::nullopt},
        {"", std::nullopt},
        {" Bearer abc", std::nullopt},
        {"Bearer ab\x01"
         "c",
         std::nullopt},
        {"Bearer ab\x7f", std::nullopt},
        {"Bearer \xc3\xa9t\xc3\xa9", std::nullopt},
        {std::string("Bearer ab\0c", 11), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto token = bearer_token(c.value);
        // Stops here on a mismatch, so c.token holds a value whenever it is dereferenced below.
        ASSERT_EQ(token.has_value(), c.token.has_value());
        if (token) {
            EXPECT_EQ(*token, *c.token);
        }
    }
}

struct BearerSubject : ::testing::Test {
    grpc::ServerContext context;
    // Declared after context because it keeps a pointer to it.
    grpc::testing::ServerContextTestSpouse spouse{&context};
    testing_support::FakeTokens tokens;
};

TEST_F(BearerSubject, WithoutAuthorizationAsksForAToken) {
    const auto subject = bearer_subject(context, tokens);
    ASSERT_FALSE(subject);
    EXPECT_EQ(subject.error().error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(subject.error().error_message(), "this call needs an access token");
    EXPECT_TRUE(tokens.presented.empty());
}

TEST_F(BearerSubject, AMalformedValueNeverReachesTheAuthority) {
    // The token would be accepted under the exact scheme, so only the lower-case "bearer" causes
    // this refusal.
    spouse.AddClientMetadata("authorization", "bearer good");
    const auto subject = bearer_subject(context, tokens);
    ASSERT_FALSE(subject);
    EXPECT_EQ(subject.error().error_message(), "this call needs an access token");
    EXPECT_TRUE(tokens.presented.empty());
}

TEST_F(BearerSubject, ARejectedTokenIsNotAccepted) {
    spouse.AddClientMetadata("authorization", "Bearer wrong");
    const auto subject = bearer_subject(context, tokens);
    ASSERT_FALSE(subject);
    EXPECT_EQ(subject.error().error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(subject.error().error_message(), "the access token was not accepted");
    // The authority gets the bare token, without its scheme.
    EXPECT_EQ(tokens.presented, std::vector<std::string>{"wrong"});
}

TEST_F(BearerSubject, AnAcceptedTokenGivesItsSubject) {
    spouse.AddClientMetadata("authorization", "Bearer  good ");
    const auto subject = bearer_subject(context, tokens);
    ASSERT_TRUE(subject);
    EXPECT_EQ(*subject, testing_support::FakeTokens::subject());
    EXPECT_EQ(tokens.presented, std::vector<std::string>{"good"});
}

TEST_F(BearerSubject, OnlyTheFirstValueCounts) {
    spouse.AddClientMetadata("authorization", "Bearer wrong");
    // Accepted if it stood alone, so the refusal shows that it was not tried after the first.
    spouse.AddClientMetadata("authorization", "Bearer good");
    const auto subject = bearer_subject(context, tokens);
    ASSERT_FALSE(subject);
    EXPECT_EQ(subject.error().error_message(), "the access token was not accepted");
}

}  // namespace
}  // namespace velmarin::services
