#include "server/front_door/token_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/identity.hpp"
#include "infra/identity/deployment.hpp"
#include "infra/identity/tokens.hpp"
#include "infra/peer/tokens.hpp"

namespace velmarin::server {
namespace {

using Clock = TokenCache::Clock;
using namespace std::chrono_literals;
using Bearer = TokenCache::Bearer;
using Cached = std::optional<std::optional<Bearer>>;

const Cached kNotCached = std::nullopt;
const Cached kRefused = std::optional<Bearer>();

// The tokens the listener takes: "good-<name>" is workstation <name>'s, unless revoked.
struct Checks {
    int count = 0;
    bool revoked = false;

    TokenCheck check() {
        return [this](std::string_view token) -> std::optional<TokenOwner> {
            ++count;
            if (revoked || !token.starts_with("good-")) {
                return std::nullopt;
            }
            return TokenOwner{.subject = "device:" + std::string(token.substr(5)),
                              .left = std::nullopt};
        };
    }
};

Bearer bearer(const std::string& subject) {
    return Bearer{.subject = subject, .until = Clock::time_point::max()};
}

Cached accepted(const std::string& subject) {
    return std::optional(bearer(subject));
}

// A workstation's token is checked again at once when its answer is old, whatever the checks
// left for tokens not cached yet; a refused one waits for such a check.
TEST(TokenCache, ChecksAnAcceptedTokenAgainAtOnceAndARefusedOneOnlyWhenAsked) {
    Checks checks;
    TokenCache cache(checks.check(), {.accepted = 60s, .refused = 10s});
    const auto start = Clock::now();
    EXPECT_EQ(cache.cached("good-a", start), kNotCached);
    EXPECT_EQ(cache.check("good-a", start), bearer("device:a"));
    EXPECT_EQ(cache.check("made-up", start), std::nullopt);
    EXPECT_EQ(checks.count, 2);
    EXPECT_EQ(cache.cached("good-a", start + 59s), accepted("device:a"));
    EXPECT_EQ(cache.cached("made-up", start + 9s), kRefused);
    EXPECT_EQ(checks.count, 2);
    // Old answers: the accepted token is checked again at once, and a revoked one is cached as
    // refused from then on; the refused one waits for a check.
    checks.revoked = true;
    EXPECT_EQ(cache.cached("good-a", start + 61s), kRefused);
    EXPECT_EQ(checks.count, 3);
    EXPECT_EQ(cache.accepted(), 0u);
    EXPECT_EQ(cache.cached("made-up", start + 11s), kNotCached);
    EXPECT_EQ(checks.count, 3);
}

// Who stays when a kind is full: accepted and refused tokens each to their own bound, the least
// recently used of that kind first.
TEST(TokenCache, AcceptedAndRefusedTokensArePushedOutOnlyByTheirOwnKind) {
    struct Case {
        std::string name;
        // "check <token>", or "use <token>": a lookup that finds it.
        std::vector<std::string> steps;
        // Tokens cached afterwards, and those forgotten.
        std::vector<std::string> kept;
        std::vector<std::string> gone;
    };
    const Case cases[] = {
        {.name = "made-up tokens push out only made-up ones",
         .steps = {"check good-a", "check good-b", "check x1", "check x2", "check x3", "check x4"},
         .kept = {"good-a", "good-b", "x3", "x4"},
         .gone = {"x1", "x2"}},
        {.name = "the accepted token used least lately goes first",
         .steps = {"check good-a", "check good-b", "use good-a", "check good-c"},
         .kept = {"good-a", "good-c"},
         .gone = {"good-b"}},
        {.name = "the refused token used least lately goes first",
         .steps = {"check x1", "check x2", "use x1", "check x3"},
         .kept = {"x1", "x3"},
         .gone = {"x2"}},
        {.name = "a token checked again moves to the front, not twice",
         .steps = {"check good-a", "check good-b", "check good-a", "check good-c"},
         .kept = {"good-a", "good-c"},
         .gone = {"good-b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Checks checks;
        TokenCache cache(checks.check(), {.accepted_capacity = 2, .refused_capacity = 2});
        auto at = Clock::now();
        for (const auto& step : c.steps) {
            at += 1ms;
            const auto token = step.substr(step.find(' ') + 1);
            if (step.starts_with("check ")) {
                cache.check(token, at);
            } else {
                ASSERT_NE(cache.cached(token, at), kNotCached) << token;
            }
        }
        const int before = checks.count;
        for (const auto& token : c.kept) {
            EXPECT_NE(cache.cached(token, at), kNotCached) << token;
        }
        for (const auto& token : c.gone) {
            EXPECT_EQ(cache.cached(token, at), kNotCached) << token;
        }
        EXPECT_EQ(checks.count, before);
        EXPECT_LE(cache.accepted(), 2u);
        EXPECT_LE(cache.refused(), 2u);
    }
}

// A workstation's token in constant use stays cached however many distinct made-up tokens are
// checked meanwhile, and the memory holds no more of them than its bound.
TEST(TokenCache, AWorkstationsTokenInUseOutlastsAFloodOfMadeUpTokens) {
    Checks checks;
    TokenCache cache(checks.check(), {.accepted_capacity = 64, .refused_capacity = 256});
    auto at = Clock::now();
    ASSERT_EQ(cache.check("good-w", at), bearer("device:w"));
    for (int i = 0; i < 20'000; ++i) {
        at += 100us;
        cache.check("made-up-" + std::to_string(i), at);
        if (i % 100 == 0) {
            ASSERT_EQ(cache.cached("good-w", at), accepted("device:w")) << i;
        }
    }
    EXPECT_EQ(cache.accepted(), 1u);
    EXPECT_EQ(cache.refused(), 256u);
    EXPECT_EQ(checks.count, 20'001);
}

// A token longer than any the listener accepts is refused without a check and not kept: 5,000
// made-up tokens of 7,000 bytes cost nothing to remember.
TEST(TokenCache, ATokenFarLongerThanAnyIssuedIsRefusedWithoutACheck) {
    Checks checks;
    TokenCache cache(checks.check());
    const auto now = Clock::now();
    for (int i = 0; i < 5'000; ++i) {
        auto token = "good-" + std::to_string(i);
        token.resize(7'000, 'x');
        EXPECT_EQ(cache.cached(token, now), kRefused);
        EXPECT_EQ(cache.check(token, now), std::nullopt);
    }
    EXPECT_EQ(checks.count, 0);
    EXPECT_EQ(cache.refused(), 0u);
    // At the bound it is still checked.
    std::string longest = "good-";
    longest.resize(TokenCache::Settings{}.longest_token, 'y');
    EXPECT_EQ(cache.check(longest, now), bearer("device:" + longest.substr(5)));
}

// A token not in the form the listener's authority issues is refused without a check, and
// remembered as refused; one in form is checked as before.
TEST(TokenCache, ATokenOutOfFormIsRefusedWithoutACheck) {
    Checks checks;
    TokenCache cache(checks.check(), {},
                     [](std::string_view token) { return token.starts_with("good-"); });
    const auto now = Clock::now();
    EXPECT_EQ(cache.cached("made-up", now), kRefused);
    EXPECT_EQ(cache.cached("made-up", now), kRefused);
    EXPECT_EQ(checks.count, 0);
    EXPECT_EQ(cache.refused(), 1u);
    EXPECT_EQ(cache.cached("good-a", now), kNotCached);
    EXPECT_EQ(cache.check("good-a", now), bearer("device:a"));
    EXPECT_EQ(checks.count, 1);
}

// The bound sits far above the longest token a practice server issues: a workstation's, with
// ids as long as they come.
TEST(TokenCache, TheLongestTokenIsFarAboveAnyTheServerIssues) {
    auto tokens = infra::SessionTokens::make(*infra::generate_signing_key(),
                                             "3f2a7c1e-9b4d-4e2a-8c61-0d5e7f9a1b23");
    ASSERT_TRUE(tokens.has_value());
    const auto issued = (*tokens)->issue(
        domain::Subject::device(domain::DeviceId("0d5e7f9a-1b23-4e2a-8c61-3f2a7c1e9b4d")));
    ASSERT_TRUE(issued.has_value());
    EXPECT_LT(4 * issued->token.size(), TokenCache::Settings{}.longest_token);
    TokenCache cache(check_with(*tokens));
    const auto now = Clock::now();
    const auto checked = cache.check(issued->token, now);
    ASSERT_TRUE(checked.has_value());
    // Taken as its workstation's until its end, and the leeway past it.
    EXPECT_GT(checked->until, now + 928s);
    EXPECT_LE(checked->until, now + 931s);
}

// A token that ends is its subject's until then and no longer, whenever it was checked: the
// answer is not kept past the token's end.
TEST(TokenCache, AnAcceptedTokenHoldsOnlyUntilItsEnd) {
    const auto start = Clock::now();
    auto left = std::optional<std::chrono::nanoseconds>(30s);
    int checks = 0;
    TokenCache cache([&](std::string_view) -> std::optional<TokenOwner> {
        ++checks;
        if (left && *left <= 0s) {
            return std::nullopt;
        }
        return TokenOwner{.subject = "device:w", .left = left};
    });
    const Bearer until_end{.subject = "device:w", .until = start + 30s};
    EXPECT_EQ(cache.check("w", start), until_end);
    EXPECT_EQ(cache.cached("w", start + 29s), std::optional(until_end));
    EXPECT_EQ(checks, 1);
    left = -1s;
    EXPECT_EQ(cache.cached("w", start + 30s), kRefused);
    EXPECT_EQ(checks, 2);
    // A credential without an end holds until a check says otherwise.
    left.reset();
    EXPECT_EQ(cache.check("v", start), bearer("device:w"));
}

// A party that no longer holds a credential has its tokens forgotten as accepted, so each is
// checked again when it comes next; the others' stay.
TEST(TokenCache, ForgetsThePartyThatHoldsNoCredentialAnyMore) {
    Checks checks;
    TokenCache cache(checks.check());
    const auto now = Clock::now();
    EXPECT_EQ(cache.check("good-a", now), bearer("device:a"));
    EXPECT_EQ(cache.check("good-b", now), bearer("device:b"));
    cache.forget("device:a");
    EXPECT_EQ(cache.cached("good-a", now), kNotCached);
    EXPECT_EQ(cache.cached("good-b", now), accepted("device:b"));
}

// A peer listener's parties hold their credentials while paired; a subject of another kind, or
// none at all, holds none there.
TEST(TokenCache, APeerHoldsItsCredentialWhilePaired) {
    auto peers = std::make_shared<infra::PairedPeers>();
    peers->replace({app::KnownPeer{.peer_id = domain::PeerId("front"),
                                   .inbound_token = domain::Sensitive(std::string(64, 'a')),
                                   .name = "front"}});
    const auto holds = parties_with(std::make_shared<infra::PeerTokens>(peers));
    EXPECT_TRUE(holds("peer:front"));
    EXPECT_FALSE(holds("peer:back"));
    EXPECT_FALSE(holds("device:front"));
    EXPECT_FALSE(holds("front"));
    peers->replace({});
    EXPECT_FALSE(holds("peer:front"));
}

}  // namespace
}  // namespace velmarin::server
