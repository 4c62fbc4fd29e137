#include "server/front_door/line_tally.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velmarin::server {
namespace {

using namespace std::chrono_literals;

// A party set aside has no turn until restored, and the order is otherwise as it was: a /64 left
// with nothing else to serve goes aside with its address, a kind with nothing else to serve is
// passed over, and each waits again in its place once restored.
TEST(LineTally, APartySetAsideWaitsInItsPlaceUntilRestored) {
    using Level = LineTally::Level;
    struct Case {
        std::string name;
        // By the id of one of its connections.
        std::vector<std::pair<std::uint64_t, Level>> aside;
        std::vector<std::uint64_t> while_aside;
    };
    const Case cases[] = {
        {.name = "an address", .aside = {{1, Level::Address}}, .while_aside = {3, 5, 4}},
        {.name = "a /64", .aside = {{1, Level::Network}}, .while_aside = {5}},
        {.name = "its only address", .aside = {{5, Level::Address}}, .while_aside = {1, 3, 4}},
        {.name = "both /64s", .aside = {{1, Level::Network}, {5, Level::Network}}, .while_aside = {}},
        {.name = "the kind", .aside = {{4, Level::Kind}}, .while_aside = {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LineTally tally(1ms);
        const auto now = std::chrono::steady_clock::now();
        for (const auto& [id, address] : std::vector<std::pair<std::uint64_t, std::string>>{
                 {1, "2001:db8:a::1"}, {3, "2001:db8:a::2"}, {4, "2001:db8:a::2"},
                 {5, "2001:db8:b::1"}}) {
            const auto peer = *SocketAddress::parse("[" + address + "]:1");
            tally.add({.id = id,
                       .peer = peer,
                       .network = peer.network_key(),
                       .address = peer.address_key(),
                       .since = now},
                      0, false, false);
        }
        for (const auto& [id, level] : c.aside) {
            tally.set_aside(*tally.find(id), level);
        }
        std::vector<std::uint64_t> served;
        while (const auto next = tally.next()) {
            served.push_back(*next);
            tally.serve(*next);
        }
        EXPECT_EQ(served, c.while_aside);
        tally.restore();
        served.clear();
        while (const auto next = tally.next()) {
            served.push_back(*next);
            tally.serve(*next);
        }
        EXPECT_EQ(served.size() + c.while_aside.size(), 4u);
        EXPECT_TRUE(tally.empty());
        EXPECT_EQ(tally.oldest(), std::nullopt);
    }
}

}  // namespace
}  // namespace velmarin::server
