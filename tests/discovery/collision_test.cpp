#include <gtest/gtest.h>

#include <string>

#include "infra/peer/discovery/announcement.hpp"
#include "infra/peer/discovery/browser.hpp"
#include "support.hpp"
#include "testing/support/wait.hpp"
#include "tests/app/fakes/log_sink_fake.hpp"

namespace velmarin::infra {
namespace {

using namespace std::chrono_literals;
using discovery_testing::wait_for;

constexpr std::string_view kCollision =
    "another machine on the network uses this host name; this workstation stays unannounced";

struct HostCollision : ::testing::Test {
    void SetUp() override {
        REQUIRE_OWN_NETWORK_NAMESPACE();
        logs = app::testing::FakeLogSink::install();
    }
    void TearDown() override { app::testing::FakeLogSink::uninstall(); }

    std::shared_ptr<app::testing::FakeLogSink> logs;
};

// Two host names on one address collide, and the later stack is the one that gives way.
TEST_F(HostCollision, LeavesTheLaterWorkstationUnannouncedWithOneWarning) {
    auto watch = DnsSdBrowser(nullptr).browse();
    ASSERT_TRUE(watch) << watch.error();
    Announcement first;
    ASSERT_TRUE(first.announce("First", "reception", 50470, ""));
    ASSERT_TRUE(wait_for(**watch, [](const auto& peer) { return peer.name == "First"; }));

    Announcement later;
    ASSERT_TRUE(later.announce("Later", "front-desk", 50471, ""));
    ASSERT_TRUE(velmarin::testing::wait_until([&] {
        return !logs->with_message(kCollision).empty();
    })) << "the later stack never noticed the collision";
    // Announcing again, as opening a window does, fails nothing and publishes nothing.
    EXPECT_TRUE(later.announce("Later", "front-desk", 50471, "7K3Q"));

    // Changes of the first workstation mark how far the network has got: each is a registration
    // made again, probed and announced as one of the later workstation's would be, so by the
    // second of them anything the later one published after its announce above has been seen.
    std::vector<app::DiscoveredPeer> skipped;
    for (const std::string window : {"W1", "W2"}) {
        ASSERT_TRUE(first.announce("First", "reception", 50470, window));
        ASSERT_TRUE(wait_for(
            **watch, [&](const auto& peer) { return peer.present && peer.window_id == window; },
            &skipped));
    }
    for (const auto& peer : skipped) {
        EXPECT_NE(peer.name, "Later");
    }
    const auto warnings = logs->with_message(kCollision);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, domain::log::Level::Warn);
    EXPECT_EQ(warnings[0].field("host"), "front-desk.local");
}

}  // namespace
}  // namespace velmarin::infra
