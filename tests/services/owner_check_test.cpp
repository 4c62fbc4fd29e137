/*
 * Puts five authorization headers, one of them absent, through require_owner and checks who is
 * admitted. A missing or unaccepted token must end as UNAUTHENTICATED, while a token that is known
 * but is not the owner's must end as PERMISSION_DENIED, with a text of its own for each kind of
 * holder.
 */
#include "services/owner_check.hpp"

#include <grpcpp/test/server_context_test_spouse.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_tokens.hpp"

namespace velmarin::services {
namespace {

TEST(RequireOwner, AdmitsTheOwnerAlone) {
    struct Case {
        std::optional<std::string> authorization;
        grpc::StatusCode code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"Bearer owner", grpc::StatusCode::OK, ""},
        {std::nullopt, grpc::StatusCode::UNAUTHENTICATED, "this call needs an access token"},
        {"Bearer wrong", grpc::StatusCode::UNAUTHENTICATED, "the access token was not accepted"},
        {"Bearer good", grpc::StatusCode::PERMISSION_DENIED,
         "a workstation may not manage the practice's workstations; use the server's admin page"},
        {"Bearer peer", grpc::StatusCode::PERMISSION_DENIED,
         "a paired workstation exchanges documents and nothing else"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.authorization.value_or("(none)"));
        grpc::ServerContext context;
        // The spouse writes client metadata into a context that no real call has filled, so the
        // header is there before require_owner reads it.
        grpc::testing::ServerContextTestSpouse spouse(&context);
        if (c.authorization) {
            spouse.AddClientMetadata("authorization", *c.authorization);
        }
        testing_support::FakeTokens tokens;
        const auto admitted = require_owner(context, tokens);
        if (c.code == grpc::StatusCode::OK) {
            EXPECT_TRUE(admitted);
        } else {
            // Stops here if the caller was admitted, since there would be no error to read below.
            ASSERT_FALSE(admitted);
            EXPECT_EQ(admitted.error().error_code(), c.code);
            EXPECT_EQ(admitted.error().error_message(), c.message);
        }
    }
}

}  // namespace
}  // namespace velmarin::services
