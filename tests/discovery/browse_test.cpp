#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "infra/peer/discovery/announcement.hpp"
#include "infra/peer/discovery/browser.hpp"
#include "support.hpp"

namespace velmarin::infra {
namespace {

using namespace std::chrono_literals;
using discovery_testing::wait_for;

std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

// More services than the channel holds, on stacks sharing one host name as sidecars on one
// machine do.
std::vector<std::unique_ptr<Announcement>> announce_many(int count) {
    std::vector<std::unique_ptr<Announcement>> many;
    for (int i = 0; i < count; ++i) {
        auto& announcement = many.emplace_back(std::make_unique<Announcement>());
        const auto announced = announcement->announce("Desk " + std::to_string(i), "reception",
                                                      static_cast<std::uint16_t>(50500 + i), "");
        EXPECT_TRUE(announced) << announced.error();
    }
    return many;
}

TEST(Browse, AFloodOfServicesWaitsBehindTheChannelAndNoneIsLost) {
    REQUIRE_OWN_NETWORK_NAMESPACE();
    constexpr int kServices = 24;
    const auto many = announce_many(kServices);
    auto watch = DnsSdBrowser(nullptr).browse();
    ASSERT_TRUE(watch) << watch.error();
    // Nobody reads for a while: the watch's thread waits at the full channel.
    std::this_thread::sleep_for(3s);

    std::set<std::string> seen;
    while (seen.size() < kServices) {
        auto peer = wait_for(**watch, [](const auto& peer) { return peer.present; });
        ASSERT_TRUE(peer) << seen.size() << " of " << kServices << " seen";
        seen.insert(peer->name);
    }
}

TEST(Browse, AWatchEndsWithItsStackAndThreadEvenWhileItWaitsAtAFullChannel) {
    REQUIRE_OWN_NETWORK_NAMESPACE();
    const auto many = announce_many(20);
    const auto before = thread_count();
    for (int i = 0; i < 10; ++i) {
        auto watch = DnsSdBrowser(nullptr).browse();
        ASSERT_TRUE(watch) << watch.error();
        if (i % 3 == 0) {
            // Long enough for the channel to fill, so the thread is waiting when the watch ends.
            std::this_thread::sleep_for(2s);
        }
    }
    EXPECT_EQ(thread_count(), before);
}

}  // namespace
}  // namespace velmarin::infra
