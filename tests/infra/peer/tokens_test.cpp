#include "infra/peer/tokens.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

using velmarin::app::KnownPeer;
using velmarin::domain::PeerId;
using velmarin::domain::Sensitive;
using velmarin::domain::Subject;
using velmarin::domain::TokenError;
using velmarin::infra::PairedPeers;
using velmarin::infra::PeerTokens;

KnownPeer peer(std::string id, std::string token, std::string name = "") {
    return KnownPeer{.peer_id = PeerId(std::move(id)),
                     .inbound_token = Sensitive(std::move(token)),
                     .name = name};
}

TEST(PeerTokens, VerifiesAgainstThePairedPeers) {
    auto peers = std::make_shared<PairedPeers>();
    const std::string known(64, 'a');
    peers->replace(
        {peer("front", known), peer("back", std::string(64, 'b')), peer("again", known)});
    PeerTokens tokens(peers);

    struct Case {
        std::string name;
        std::string token;
        std::optional<std::string> peer;
    };
    const Case cases[] = {
        {.name = "empty", .token = "", .peer = std::nullopt},
        {.name = "one character too long", .token = known + "a", .peer = std::nullopt},
        {.name = "one character short", .token = known.substr(1), .peer = std::nullopt},
        {.name = "unknown", .token = std::string(64, 'c'), .peer = std::nullopt},
        {.name = "the later entry wins", .token = known, .peer = "again"},
        {.name = "known", .token = std::string(64, 'b'), .peer = "back"},
    };
    for (const auto& c : cases) {
        const auto subject = tokens.verify(c.token);
        if (c.peer) {
            ASSERT_TRUE(subject.has_value()) << c.name;
            EXPECT_EQ(*subject, Subject::peer(PeerId(*c.peer))) << c.name;
            EXPECT_EQ(subject->to_text(), "peer:" + *c.peer) << c.name;
        } else {
            EXPECT_EQ(subject, std::unexpected(TokenError::rejected())) << c.name;
        }
    }
    // A replaced list forgets the earlier credentials.
    peers->replace({});
    EXPECT_FALSE(tokens.verify(known).has_value());
}

// A peer holds its credential, whichever it is, until it is unpaired; nobody else holds one here.
TEST(PeerTokens, APeerHoldsItsCredentialUntilUnpaired) {
    auto peers = std::make_shared<PairedPeers>();
    peers->replace({peer("front", std::string(64, 'a')), peer("back", std::string(64, 'b'))});
    PeerTokens tokens(peers);
    EXPECT_TRUE(tokens.holds(Subject::peer(PeerId("front"))));
    EXPECT_FALSE(tokens.holds(Subject::peer(PeerId("side"))));
    EXPECT_FALSE(tokens.holds(Subject::owner()));
    peers->replace({peer("back", std::string(64, 'b'))});
    EXPECT_FALSE(tokens.holds(Subject::peer(PeerId("front"))));
    EXPECT_TRUE(tokens.holds(Subject::peer(PeerId("back"))));
}

TEST(PeerTokens, IssuesNothing) {
    PeerTokens tokens(std::make_shared<PairedPeers>());
    for (const auto& subject : {Subject::owner(), Subject::peer(PeerId("front"))}) {
        const auto issued = tokens.issue(subject);
        ASSERT_FALSE(issued.has_value());
        EXPECT_EQ(velmarin::domain::to_string(issued.error()),
                  "a peer credential is minted by pairing, not issued on request");
    }
}

TEST(PairedPeers, AddReplacesTheSameIdAndMovesItLast) {
    PairedPeers peers;
    peers.add(peer("a", "1"));
    peers.add(peer("b", "2"));
    peers.add(peer("a", "3"));
    EXPECT_EQ(peers.count(), 2u);
    EXPECT_EQ(peers.match("1"), std::nullopt);
    EXPECT_EQ(peers.match("3"), PeerId("a"));
    peers.add(peer("c", "3"));
    EXPECT_EQ(peers.match("3"), PeerId("c"));
}

TEST(MintPeerToken, GivesFreshLowercaseHex) {
    const auto a = velmarin::infra::mint_peer_token().expose();
    const auto b = velmarin::infra::mint_peer_token().expose();
    EXPECT_NE(a, b);
    for (const auto& token : {a, b}) {
        EXPECT_EQ(token.size(), 64u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
}

}  // namespace
