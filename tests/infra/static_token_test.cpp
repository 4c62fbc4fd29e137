#include <gtest/gtest.h>

#include "infra/identity/static_token.hpp"

namespace velmarin::infra {
namespace {

using domain::Sensitive;
using domain::Subject;

TEST(StaticToken, AcceptsOnlyItsOwnTokenAsTheOwner) {
    StaticToken authority(Sensitive("s3cret-token"));
    EXPECT_EQ(authority.verify("s3cret-token"), Subject::owner());
    for (std::string_view other : {"", "s3cret", "s3cret-token ", "s3cret-tokem", "S3cret-token"}) {
        auto refused = authority.verify(other);
        ASSERT_FALSE(refused) << other;
        EXPECT_EQ(refused.error(), domain::TokenError::rejected());
    }
}

TEST(StaticToken, AnEmptyTokenAcceptsNobody) {
    StaticToken authority(Sensitive(""));
    EXPECT_FALSE(authority.verify(""));
    EXPECT_FALSE(authority.verify("anything"));
}

TEST(StaticToken, IssuesItsOwnTokenForAYear) {
    StaticToken authority(Sensitive("t"));
    auto issued = authority.issue(Subject::peer(domain::PeerId("p")));
    ASSERT_TRUE(issued);
    EXPECT_EQ(issued->token, "t");
    EXPECT_EQ(issued->lifetime, std::chrono::seconds(31'536'000));
}

}  // namespace
}  // namespace velmarin::infra
