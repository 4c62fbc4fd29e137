#include "server/front_door/connection_turns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

// The places of connections that wait for their turn past their client's rate: who goes in first,
// and who gives way past a bound, by /64, then address, then connection.
namespace velmarin::server {
namespace {

using Clock = ConnectionTurns::Clock;

struct Came {
    std::string address;
    bool stranger = false;
};

// Each of `came` waits in turn, with ids from 1; the ids of those that gave way.
std::vector<std::uint64_t> wait_all(ConnectionTurns& turns, const std::vector<Came>& came,
                                    std::uint64_t first_id = 1) {
    const auto now = Clock::now();
    std::vector<std::uint64_t> before;
    std::uint64_t id = first_id;
    std::set<std::uint64_t> waiting;
    for (const auto& c : came) {
        turns.wait({.id = id,
                    .fd = -1,
                    .peer = *SocketAddress::parse("[" + c.address + "]:1"),
                    .since = now});
        if (c.stranger) {
            turns.find(id)->stranger = true;
        }
        waiting.insert(id++);
    }
    std::vector<std::uint64_t> gone;
    for (const auto w : waiting) {
        if (turns.find(w) == nullptr) {
            gone.push_back(w);
        }
    }
    return gone;
}

// Past the bound of all, the /64 holding the most gives way, within it the address holding the
// most, within it a stranger before one not read yet, then the oldest; a newcomer from a /64 or
// address holding nothing always gets a place.
TEST(ConnectionTurns, PastTheBoundTheHeaviest64GivesWayByAddressThenConnection) {
    struct Case {
        std::string name;
        std::vector<Came> came;
        std::vector<std::uint64_t> gone;
    };
    const Case cases[] = {
        {.name = "a /64 of many addresses before a single address holding more; of its addresses "
                 "holding as many, the one that came last",
         .came = {{"2001:db8:a::1"},
                  {"2001:db8:a::2"},
                  {"2001:db8:a::3"},
                  {"2001:db8:b::1"},
                  {"2001:db8:b::1"},
                  {"2001:db8:c::1"},
                  {"2001:db8:d::1"}},
         .gone = {3}},
        {.name = "/64s reopening as fast as they are closed take each other's places, never "
                 "that of one waiting longer for its turn",
         .came = {{"2001:db8:1::1"},
                  {"2001:db8:f1::1"},
                  {"2001:db8:f2::1"},
                  {"2001:db8:f3::1"},
                  {"2001:db8:f4::1"},
                  {"2001:db8:f5::1"},
                  {"2001:db8:f6::1"},
                  {"2001:db8:f7::1"},
                  {"2001:db8:f8::1"}},
         .gone = {6, 7, 8}},
        {.name = "a newcomer address within the /64 holding the most",
         .came = {{"2001:db8:a::1"},
                  {"2001:db8:a::1"},
                  {"2001:db8:a::2"},
                  {"2001:db8:a::2"},
                  {"2001:db8:a::2"},
                  {"2001:db8:b::1"},
                  {"2001:db8:a::9"}},
         .gone = {3}},
        {.name = "within the address, its stranger first",
         .came = {{"2001:db8:a::1"},
                  {"2001:db8:a::1", true},
                  {"2001:db8:a::1"},
                  {"2001:db8:b::1"},
                  {"2001:db8:b::2"},
                  {"2001:db8:c::1"},
                  {"2001:db8:d::1"}},
         .gone = {2}},
        {.name = "a newcomer of the /64 holding the most, as much as its neighbours: its own "
                 "address's oldest",
         .came = {{"2001:db8:a::1"},
                  {"2001:db8:a::2"},
                  {"2001:db8:a::1"},
                  {"2001:db8:a::2"},
                  {"2001:db8:b::1"},
                  {"2001:db8:c::1"},
                  {"2001:db8:a::1"}},
         .gone = {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionTurns turns({.per_address = 8, .in_all = 6});
        EXPECT_EQ(wait_all(turns, c.came), c.gone);
        EXPECT_EQ(turns.size(), 6u);
    }
}

// A /64 is weighed with what it holds past the line (its half-done handshakes): /64s whose hellos
// fill the listener give way to a newcomer of the practice's /64 rather than its neighbour that
// came before it, and a /64 holding more besides than any waiting is refused at once.
TEST(ConnectionTurns, A64IsWeighedWithWhatItHoldsBesides) {
    std::map<std::string, int> besides;
    for (int i = 1; i <= 5; ++i) {
        besides["2001:db8:f" + std::to_string(i) + "::/64"] = 3;
    }
    besides["2001:db8:e::/64"] = 5;
    ConnectionTurns turns({.per_address = 8, .in_all = 6}, [&](const std::string& network) {
        const auto found = besides.find(network);
        return found == besides.end() ? 0 : found->second;
    });
    // Each comes with the next id; the ids of all so far that no longer wait.
    std::uint64_t next = 1;
    const auto comes = [&](const std::vector<Came>& came) {
        wait_all(turns, came, next);
        next += came.size();
        std::vector<std::uint64_t> gone;
        for (std::uint64_t id = 1; id < next; ++id) {
            if (turns.find(id) == nullptr) {
                gone.push_back(id);
            }
        }
        return gone;
    };
    using Ids = std::vector<std::uint64_t>;
    EXPECT_EQ(comes({{"2001:db8:1::1"},
                     {"2001:db8:f1::1"},
                     {"2001:db8:f2::1"},
                     {"2001:db8:f3::1"},
                     {"2001:db8:f4::1"},
                     {"2001:db8:f5::1"}}),
              Ids{});
    // Its neighbour (1) keeps its place; of the /64s weighing as much, the one changed last goes.
    EXPECT_EQ(comes({{"2001:db8:1::2"}}), Ids{6});
    // 5 besides and nothing waiting, against /64s weighing 4: the newcomer's own is refused.
    EXPECT_EQ(comes({{"2001:db8:e::1"}}), (Ids{6, 8}));
    // Its handshakes ended: it weighs what it has waiting, and goes after those still holding.
    besides["2001:db8:f1::/64"] = 0;
    turns.reweigh("2001:db8:f1::/64");
    besides["2001:db8:e::/64"] = 0;
    EXPECT_EQ(comes({{"2001:db8:e::1"}}), (Ids{5, 6, 8}));
    EXPECT_EQ(comes({{"2001:db8:f1::2"}}), (Ids{4, 5, 6, 8}));
    // A /64's weight besides leaves with its last connection waiting, and comes back anew.
    ASSERT_TRUE(turns.take(2));
    ASSERT_TRUE(turns.take(10));
    EXPECT_EQ(comes({{"2001:db8:d::1"}, {"2001:db8:d::2"}}), (Ids{2, 4, 5, 6, 8, 10}));
    besides["2001:db8:f1::/64"] = 9;
    EXPECT_EQ(comes({{"2001:db8:f1::3"}}), (Ids{2, 4, 5, 6, 8, 10, 13}));
}

// 2,000 fresh addresses of 8 /64s wait past the listener's rate: a workstation of another /64
// goes in before the second connection of any of them, and an address its rates hold back keeps
// its place for the next time without holding back anyone behind it.
TEST(ConnectionTurns, TurnsGoToThe64LetInLeastLately) {
    ConnectionTurns turns({.per_address = 8, .in_all = 256});
    std::vector<Came> flood;
    for (int i = 0; i < 2'000; ++i) {
        flood.push_back({"2001:db8:" + std::to_string(i % 8) + "::" + std::to_string(i / 8 + 1)});
    }
    wait_all(turns, flood);
    ASSERT_EQ(turns.size(), 256u);
    constexpr std::uint64_t kWorkstation = 5'000;
    wait_all(turns, {{"2001:db8:77::5"}}, kWorkstation);
    ASSERT_NE(turns.find(kWorkstation), nullptr);

    const auto now = Clock::now();
    std::vector<std::string> let_in;
    const auto one_call = [&](std::size_t most, const std::string& held_back) {
        let_in.clear();
        for (const auto& w : turns.turns(now, [&](const SocketAddress& peer) {
                 return peer.network_key() != held_back && let_in.size() < most &&
                        (let_in.push_back(peer.network_key()), true);
             })) {
            EXPECT_EQ(w.network, w.peer.network_key());
        }
    };
    // The first /64 is past its rate: it waits, the others go by turns, one each.
    one_call(8, "2001:db8::/64");
    EXPECT_EQ(std::set(let_in.begin(), let_in.end()).size(), 8u);
    EXPECT_TRUE(std::ranges::find(let_in, "2001:db8:77::/64") != let_in.end());
    EXPECT_EQ(turns.find(kWorkstation), nullptr);
    // Now the first /64 goes first, being the one let in least lately.
    one_call(1, "");
    EXPECT_EQ(let_in, std::vector<std::string>{"2001:db8::/64"});
}

}  // namespace
}  // namespace velmarin::server
