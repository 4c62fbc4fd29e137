/*
 * Announces services over DNS-SD and checks what a separate watch on the same network namespace
 * reports about them. The fixture starts its watch before a test announces anything, and the tests
 * read it through one helper for arrivals and one for departures. Both read the same stream of
 * events, so a test has to ask for them in the order they happen. The tests without the fixture
 * look at an announcement alone, or give the browser the announcement it has to leave out.
 */
#include "infra/peer/discovery/announcement.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infra/peer/discovery/browser.hpp"
#include "support.hpp"

namespace velmarin::infra {
namespace {

using discovery_testing::wait_for;
using ::testing::Contains;

// Another stack on this namespace's loopback, watching as a peer would.
struct SeenFromABrowse : ::testing::Test {
    void SetUp() override {
        REQUIRE_OWN_NETWORK_NAMESPACE();
        // With no announcement of its own to leave out, this browser reports the ones the test
        // makes in the same process.
        auto started = DnsSdBrowser(nullptr).browse();
        ASSERT_TRUE(started) << started.error();
        watch = std::move(*started);
    }

    // The window id has to match exactly, so the default asks for a peer showing no window. An
    // earlier report of the same name with another id is passed over.
    std::optional<app::DiscoveredPeer> arrival(const std::string& name,
                                               const std::string& window_id = "") {
        return wait_for(*watch, [&](const app::DiscoveredPeer& peer) {
            return peer.present && peer.name == name && peer.window_id == window_id;
        });
    }
    // A departure is matched by the instance label, not the display name: "Front Desk" on port
    // 50443 leaves as "Front-Desk-50443".
    std::optional<app::DiscoveredPeer> departure(const std::string& label) {
        return wait_for(*watch, [&](const app::DiscoveredPeer& peer) {
            return !peer.present && peer.name == label;
        });
    }

    std::unique_ptr<app::PeerBrowse> watch;
};

TEST_F(SeenFromABrowse, AWindowIdComesAndGoesUnderTheSameInstance) {
    Announcement announcement;
    ASSERT_TRUE(announcement.announce("Front Desk", "reception", 50443, ""));
    const auto first = arrival("Front Desk");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->hostname, "reception.local");
    EXPECT_EQ(first->peer_port, 50443);
    EXPECT_THAT(first->addresses, Contains("127.0.0.1"));
    // The label is the name with its space turned into a hyphen, then the port.
    EXPECT_EQ(announcement.instance_name(), "Front-Desk-50443");

    ASSERT_TRUE(announcement.announce("Front Desk", "reception", 50443, "7K3Q"));
    ASSERT_TRUE(arrival("Front Desk", "7K3Q"));
    ASSERT_TRUE(announcement.clear_window_id());
    // The first report without a window id was already read above, so this one has to come from
    // the clearing.
    ASSERT_TRUE(arrival("Front Desk", ""));
    EXPECT_EQ(announcement.instance_name(), "Front-Desk-50443");

    announcement.withdraw_announcement();
    EXPECT_TRUE(departure("Front-Desk-50443"));
    EXPECT_EQ(announcement.instance_name(), std::nullopt);
}

TEST_F(SeenFromABrowse, ANewNameKeepsTheInstanceAndAnEmptyOneShowsItsLabel) {
    Announcement announcement;
    ASSERT_TRUE(announcement.announce("Nameless", "reception", 50444, ""));
    ASSERT_TRUE(arrival("Nameless"));
    // The label still holds the first name, which shows that the instance was kept: a label made
    // from the empty name could not contain "Nameless".
    ASSERT_TRUE(announcement.announce("", "reception", 50444, ""));
    ASSERT_TRUE(arrival("Nameless-50444"));
    announcement.withdraw_announcement();
    EXPECT_TRUE(departure("Nameless-50444"));
}

TEST_F(SeenFromABrowse, PunctuationAndAnEmptyHostFallBackToTheSystemsName) {
    Announcement announcement;
    // The name has no character a label can use, so the label falls back to "velmarin-50450" while
    // peers still see "!!!".
    ASSERT_TRUE(announcement.announce("!!!", "", 50450, ""));
    const auto seen = arrival("!!!");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->hostname, "velmarin.local");
    announcement.withdraw_announcement();
    EXPECT_TRUE(departure("velmarin-50450"));
}

TEST_F(SeenFromABrowse, AWithdrawalForgetsTheInstanceName) {
    Announcement announcement;
    ASSERT_TRUE(announcement.announce("First", "reception", 50451, ""));
    ASSERT_TRUE(arrival("First"));
    announcement.withdraw_announcement();
    ASSERT_TRUE(departure("First-50451"));

    // The same object announces again. Without the withdrawal it would keep its first label, as a
    // changed name does, so "Second-50452" shows that the old one was dropped.
    ASSERT_TRUE(announcement.announce("Second", "reception", 50452, ""));
    EXPECT_EQ(announcement.instance_name(), "Second-50452");
    ASSERT_TRUE(arrival("Second"));
}

TEST_F(SeenFromABrowse, ARefusedChangeLeavesTheAnnouncementAsItWas) {
    Announcement announcement;
    ASSERT_TRUE(announcement.announce("Front Desk", "reception", 50445, "7K3Q"));
    ASSERT_TRUE(arrival("Front Desk", "7K3Q"));
    // The name, host and window id all differ from the announced ones, so a refused call that kept
    // any of them would show in the checks below.
    const auto refused = announcement.announce("Renamed", "not.one.label", 50445, "");
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());

    // Clearing the window announces what was kept: the window id was still there to clear, and
    // the name and host are the earlier ones.
    ASSERT_TRUE(announcement.clear_window_id());
    const auto seen = arrival("Front Desk");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->hostname, "reception.local");
}

TEST(Announcement, WithNothingAnnouncedClearingAndWithdrawingDoNothing) {
    REQUIRE_OWN_NETWORK_NAMESPACE();
    Announcement announcement;
    EXPECT_TRUE(announcement.clear_window_id());
    announcement.withdraw_announcement();
    EXPECT_EQ(announcement.instance_name(), std::nullopt);
}

// Unlike a refused change, a refused first announcement has nothing earlier to fall back on, so
// there is no instance name.
TEST(Announcement, AHostTheLibraryRefusesIsItsTextAndAnnouncesNothing) {
    REQUIRE_OWN_NETWORK_NAMESPACE();
    Announcement announcement;
    const auto refused = announcement.announce("Front Desk", "front.desk.with.dots", 50443, "");
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
    EXPECT_EQ(announcement.instance_name(), std::nullopt);
}

TEST(Browse, NeverReportsThisWorkstationsOwnAnnouncement) {
    REQUIRE_OWN_NETWORK_NAMESPACE();
    // Shared with the browser, which needs it to tell which service is its own.
    auto own = std::make_shared<Announcement>();
    ASSERT_TRUE(own->announce("Own Desk", "reception", 50460, ""));
    auto watch = DnsSdBrowser(own).browse();
    ASSERT_TRUE(watch) << watch.error();

    Announcement other;
    ASSERT_TRUE(other.announce("Other Desk", "reception", 50461, ""));
    std::vector<app::DiscoveredPeer> skipped;
    ASSERT_TRUE(wait_for(
        **watch, [](const auto& peer) { return peer.name == "Other Desk"; }, &skipped));
    // A changed window id is a fresh chance for the own service to slip through, as is the
    // withdrawal after it.
    ASSERT_TRUE(own->announce("Own Desk", "reception", 50460, "W1"));
    own->withdraw_announcement();
    other.withdraw_announcement();
    // The own departure came first; reading up to the other's shows it was never sent.
    ASSERT_TRUE(wait_for(
        **watch, [](const auto& peer) { return !peer.present && peer.name == "Other-Desk-50461"; },
        &skipped));
    // Both forms are checked because an arrival carries the display name and a departure the
    // label.
    for (const auto& peer : skipped) {
        EXPECT_NE(peer.name, "Own Desk");
        EXPECT_NE(peer.name, "Own-Desk-50460");
    }
}

}  // namespace
}  // namespace velmarin::infra
