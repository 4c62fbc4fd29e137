#pragma once

#include <net/if.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/port/peer_discovery.hpp"

namespace velmarin::discovery_testing {

using namespace std::chrono_literals;

// Generous: probing and announcing take about a second, and the machine may be busy.
inline constexpr auto kPatience = 30s;

// The names of this network namespace's interfaces.
inline std::vector<std::string> interface_names() {
    std::vector<std::string> names;
    if (auto* all = if_nameindex()) {
        for (auto* entry = all; entry->if_index != 0; ++entry) {
            names.emplace_back(entry->if_name);
        }
        if_freenameindex(all);
    }
    return names;
}

// True only inside a namespace whose one interface is the loopback, as testing/netns/in_netns
// makes it: multicast sent there reaches nobody else.
inline bool only_loopback() {
    return interface_names() == std::vector<std::string>{"lo"};
}

// The ids of this process's threads.
inline std::set<pid_t> thread_ids() {
    std::set<pid_t> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ids.insert(static_cast<pid_t>(std::stoi(entry.path().filename().string())));
    }
    return ids;
}

// The threads started since `before` was taken.
inline std::vector<pid_t> threads_since(const std::set<pid_t>& before) {
    std::vector<pid_t> started;
    for (const pid_t id : thread_ids()) {
        if (!before.contains(id)) {
            started.push_back(id);
        }
    }
    return started;
}

// Whether thread `id` of this process sleeps in a futex wait (a condition variable or a lock)
// rather than in the stack's poll for the network; seen twice, so that a moment's contention for
// a lock does not count. A watch's thread does so only while it waits for room in a full channel.
inline bool waits_on_a_futex(pid_t id) {
    const auto in_futex = [id] {
        std::ifstream in("/proc/self/task/" + std::to_string(id) + "/syscall");
        long number = -1;
        return static_cast<bool>(in >> number) && number == SYS_futex;
    };
    if (!in_futex()) {
        return false;
    }
    std::this_thread::sleep_for(20ms);
    return in_futex();
}

// The next change within `timeout`; nothing when none came.
inline std::optional<app::DiscoveredPeer> next_within(app::PeerBrowse& browse,
                                                      std::chrono::milliseconds timeout) {
    std::stop_source give_up;
    std::jthread timer([&give_up, timeout](std::stop_token done) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        if (!wake.wait_for(lock, done, timeout, [] { return false; }) && !done.stop_requested()) {
            give_up.request_stop();
        }
    });
    return browse.next(give_up.get_token());
}

// Reads changes until one matches; nothing when none did within `timeout`. What it passed over is
// added to `skipped` when given.
template <class Match>
std::optional<app::DiscoveredPeer> wait_for(app::PeerBrowse& browse, Match match,
                                            std::vector<app::DiscoveredPeer>* skipped = nullptr,
                                            std::chrono::milliseconds timeout = kPatience) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            return std::nullopt;
        }
        auto peer = next_within(browse, left);
        if (!peer) {
            return std::nullopt;
        }
        if (match(*peer)) {
            return peer;
        }
        if (skipped != nullptr) {
            skipped->push_back(std::move(*peer));
        }
    }
}

}  // namespace velmarin::discovery_testing

#define REQUIRE_OWN_NETWORK_NAMESPACE()                                                         \
    do {                                                                                        \
        if (!::velmarin::discovery_testing::only_loopback()) {                                  \
            GTEST_SKIP() << "announces and browses only inside a network namespace of its own " \
                            "(run it through testing/netns/in_netns)";                          \
        }                                                                                       \
    } while (false)
