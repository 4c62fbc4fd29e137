/*
 * Checks the thread behind a browse: it waits when nobody reads and its channel is full, loses no
 * service by waiting, and ends together with its watch. The tests announce the services first,
 * then start a watch and find its thread by comparing the process's threads before and after. A
 * futex wait in that thread is the sign that the channel is full.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "infra/peer/discovery/announcement.hpp"
#include "infra/peer/discovery/browser.hpp"
#include "support.hpp"
#include "testing/support/wait.hpp"

namespace velmarin::infra {
namespace {

using namespace std::chrono_literals;
using discovery_testing::wait_for;

// Linux lists one entry here for each thread of the process.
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
        // Ports differ by index, so "Desk 3" is on 50503. A failure is only recorded, since
        // ASSERT_TRUE cannot be used in a function that returns a value.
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
    // Taken after the announcements, so that their threads are not mistaken for the watch's.
    const auto before = discovery_testing::thread_ids();
    auto watch = DnsSdBrowser(nullptr).browse();
    ASSERT_TRUE(watch) << watch.error();
    // Nobody reads until the watch's thread has filled the channel and waits for room in it.
    const auto started = discovery_testing::threads_since(before);
    ASSERT_EQ(started.size(), 1u);
    ASSERT_TRUE(velmarin::testing::wait_until([&] {
        return discovery_testing::waits_on_a_futex(started[0]);
    })) << "the watch's thread never waited at the full channel";

    // A set, so that a service reported twice counts once towards the 24.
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
        const auto running = discovery_testing::thread_ids();
        auto watch = DnsSdBrowser(nullptr).browse();
        ASSERT_TRUE(watch) << watch.error();
        // Rounds 0, 3, 6 and 9 end a watch that is blocked; the others end one that has barely
        // started.
        if (i % 3 == 0) {
            // The channel fills, so the thread is waiting for room when the watch ends.
            const auto started = discovery_testing::threads_since(running);
            ASSERT_EQ(started.size(), 1u);
            ASSERT_TRUE(velmarin::testing::wait_until([&] {
                return discovery_testing::waits_on_a_futex(started[0]);
            })) << "the watch's thread never waited at the full channel";
        }
    }
    // Each watch was destroyed at the end of its round, so a thread left behind by every one would
    // make this ten too many.
    EXPECT_EQ(thread_count(), before);
}

}  // namespace
}  // namespace velmarin::infra
