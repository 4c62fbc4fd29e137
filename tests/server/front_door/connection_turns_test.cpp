#include "server/front_door/connection_turns.hpp"

#include "server/front_door/connection_roster.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The places of connections that wait for their turn past their client's rate: who goes in first,
// and who gives way past a bound, by /64, then address, then connection.
namespace velmarin::server {
namespace {

using Clock = ConnectionTurns::Clock;
using namespace std::chrono_literals;

// A listener with room for whoever the line lets in.
constexpr auto kAnyPlaces = std::numeric_limits<std::size_t>::max();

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

// Those that come wait with the next ids; the ids of all so far that no longer wait.
struct Comers {
    ConnectionTurns& turns;
    std::uint64_t next = 1;

    std::vector<std::uint64_t> operator()(const std::vector<Came>& came);
};

std::vector<std::uint64_t> Comers::operator()(const std::vector<Came>& came) {
    wait_all(turns, came, next);
    next += came.size();
    std::vector<std::uint64_t> gone;
    for (std::uint64_t id = 1; id < next; ++id) {
        if (turns.find(id) == nullptr) {
            gone.push_back(id);
        }
    }
    return gone;
}

// Past the bound of all, the /64 holding the most gives way, within it the address holding the
// most, within it a stranger before one not read yet, then the newest; a newcomer from a /64 or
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
        {.name = "a newcomer address within the /64 holding the most: its heaviest address's "
                 "newest",
         .came = {{"2001:db8:a::1"},
                  {"2001:db8:a::1"},
                  {"2001:db8:a::2"},
                  {"2001:db8:a::2"},
                  {"2001:db8:a::2"},
                  {"2001:db8:b::1"},
                  {"2001:db8:a::9"}},
         .gone = {5}},
        {.name = "within the address, its stranger first",
         .came = {{"2001:db8:a::1"},
                  {"2001:db8:a::1", true},
                  {"2001:db8:a::1"},
                  {"2001:db8:b::1"},
                  {"2001:db8:b::2"},
                  {"2001:db8:c::1"},
                  {"2001:db8:d::1"}},
         .gone = {2}},
        {.name = "a newcomer of the /64 holding the most, as much as its neighbours: itself, "
                 "its address's newest",
         .came = {{"2001:db8:a::1"},
                  {"2001:db8:a::2"},
                  {"2001:db8:a::1"},
                  {"2001:db8:a::2"},
                  {"2001:db8:b::1"},
                  {"2001:db8:c::1"},
                  {"2001:db8:a::1"}},
         .gone = {7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionTurns turns({.in_all = 6});
        EXPECT_EQ(wait_all(turns, c.came), c.gone);
        EXPECT_EQ(turns.size(), 6u);
    }
}

// An address waiting, and its /64 with it, is weighed with what it holds past the line (its
// half-done handshakes): /64s whose hellos fill the listener give way to a newcomer of the
// practice's /64 rather than its neighbour that came before it, and a /64 holding more besides than
// any waiting is refused at once.
TEST(ConnectionTurns, A64IsWeighedWithWhatItHoldsBesides) {
    std::map<std::string, int> besides;
    for (int i = 1; i <= 5; ++i) {
        besides["2001:db8:f" + std::to_string(i) + "::1"] = 3;
    }
    besides["2001:db8:e::1"] = 5;
    ConnectionTurns turns({.in_all = 6}, [&](const std::string& address) {
        const auto found = besides.find(address);
        return found == besides.end() ? 0 : found->second;
    });
    Comers comes{turns};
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
    // 5 besides and nothing waiting, against /64s weighing 4: the newcomer holds nothing here
    // and takes a place all the same, the heaviest waiting giving way.
    EXPECT_EQ(comes({{"2001:db8:e::1"}}), (Ids{5, 6}));
    // Their handshakes ended: each weighs what it has waiting, and goes after those still
    // holding.
    besides["2001:db8:f1::1"] = 0;
    turns.reweigh("2001:db8:f1::1");
    besides["2001:db8:e::1"] = 0;
    turns.reweigh("2001:db8:e::1");
    EXPECT_EQ(comes({{"2001:db8:e::1"}}), (Ids{4, 5, 6}));
    EXPECT_EQ(comes({{"2001:db8:f1::2"}}), (Ids{3, 4, 5, 6}));
    // A /64's weight besides leaves with its last connection waiting, and comes back anew.
    ASSERT_TRUE(turns.take(2));
    ASSERT_TRUE(turns.take(10));
    EXPECT_EQ(comes({{"2001:db8:d::1"}, {"2001:db8:d::2"}}), (Ids{2, 3, 4, 5, 6, 10}));
    besides["2001:db8:f1::3"] = 9;
    EXPECT_EQ(comes({{"2001:db8:f1::3"}}), (Ids{2, 3, 4, 5, 6, 10, 12}));
    EXPECT_EQ(comes({{"2001:db8:c::1"}}), (Ids{2, 3, 4, 5, 6, 10, 12, 13}));
}

// A newcomer holding nothing in the line is never the one turned away there, whatever its /64
// holds besides (its neighbours' idle connections, say): someone holding some gives way.
TEST(ConnectionTurns, ANewcomerHoldingNothingWaitingAlwaysGetsAPlace) {
    struct Case {
        std::string name;
        std::map<std::string, int> besides;
        std::vector<Came> came;
        std::vector<std::uint64_t> gone;
    };
    const std::vector<Came> full = {{"2001:db8:f1::1"}, {"2001:db8:f2::1"}, {"2001:db8:f3::1"},
                                    {"2001:db8:f4::1"}, {"2001:db8:f4::2"}, {"2001:db8:f5::1"}};
    const auto then = [&](std::vector<Came> more) {
        auto came = full;
        came.insert(came.end(), more.begin(), more.end());
        return came;
    };
    const Case cases[] = {
        {.name = "it holding more besides than any waiting: the heaviest waiting gives way",
         .besides = {{"2001:db8:2::5", 16}},
         .came = then({{"2001:db8:2::5"}}),
         .gone = {5}},
        {.name = "its /64 weighed heaviest by what an address holds besides and one waiting "
                 "there: a new address of it, that neighbour",
         .besides = {{"2001:db8:2::5", 16}},
         .came = then({{"2001:db8:2::5"}, {"2001:db8:2::6"}}),
         .gone = {5, 7}},
        {.name = "a /64 holding nothing anywhere",
         .besides = {{"2001:db8:f1::1", 3}},
         .came = then({{"2001:db8:2::5"}}),
         .gone = {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionTurns turns({.in_all = 6}, [&](const std::string& address) {
            const auto found = c.besides.find(address);
            return found == c.besides.end() ? 0 : found->second;
        });
        EXPECT_EQ(wait_all(turns, c.came), c.gone);
        EXPECT_EQ(turns.size(), 6u);
        EXPECT_NE(turns.find(c.came.size()), nullptr);
    }
}

// What an address holds past the line is its own: a neighbour holding connections in the
// practice's /64 (the roster answers it for the neighbour's address, and the sum for the /64) does
// not make a workstation's new address of that /64, one connection waiting, the one to give way
// to hellos of /64s holding some; the neighbour's own connection waiting gives way first.
TEST(ConnectionTurns, WhatANeighbourHoldsBesidesWeighsOnItsOwnAddressOnly) {
    const std::map<std::string, int> besides = {{"2001:db8:2::e", 16}, {"2001:db8:f1::1", 3},
                                                {"2001:db8:f2::1", 3}, {"2001:db8:f3::1", 3},
                                                {"2001:db8:f6::1", 3}, {"2001:db8:f7::1", 3}};
    ConnectionTurns turns({.in_all = 6}, [&](const std::string& address) {
        const auto held = besides.find(address);
        return held == besides.end() ? 0 : held->second;
    });
    Comers comes{turns};
    using Ids = std::vector<std::uint64_t>;
    ASSERT_EQ(comes({{"2001:db8:f1::1"},
                     {"2001:db8:f2::1"},
                     {"2001:db8:f3::1"},
                     {"2001:db8:f4::1"},
                     {"2001:db8:f5::1"},
                     {"2001:db8:2::c05"}}),
              Ids{});
    // A hello of a /64 holding some: of the /64s weighing 4, the one changed last gives way.
    EXPECT_EQ(comes({{"2001:db8:f6::1"}}), Ids{3});
    EXPECT_NE(turns.find(6), nullptr);
    // The neighbour's own connection comes to wait (a newcomer to the line, served): then it
    // weighs what it holds besides, and gives way before its new neighbour.
    EXPECT_EQ(comes({{"2001:db8:2::e"}}), (Ids{3, 7}));
    EXPECT_EQ(comes({{"2001:db8:f7::1"}}), (Ids{3, 7, 8}));
    EXPECT_NE(turns.find(6), nullptr);
}

// A connection closed in the line is told why where the protocol lets the gate speak: one it has
// sent its SETTINGS (a plain connection) gets a GOAWAY naming no stream, NO_ERROR, whether it gave
// way or waited too long; over TLS, before any handshake, nothing can be said.
TEST(ConnectionTurns, AConnectionClosedInTheLineIsToldWhyWhereItCanBe) {
    for (const bool spoke : {true, false}) {
        for (const bool expires : {true, false}) {
            SCOPED_TRACE(std::string(spoke ? "plain" : "TLS") + (expires ? ", expired" : ""));
            int ends[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
            // What its client sent, read and dropped with the close.
            ASSERT_EQ(::send(ends[1], "PRI * HTTP/2.0", 14, 0), 14);
            const auto t0 = Clock::now();
            ConnectionTurns turns({.in_all = 1});
            turns.wait({.id = 1,
                        .fd = ends[0],
                        .peer = *SocketAddress::parse("[2001:db8:f1::1]:1"),
                        .since = t0,
                        .spoke = spoke});
            if (expires) {
                EXPECT_EQ(turns.expired(t0 + 11s), 1);
            } else {
                turns.wait({.id = 2,
                            .fd = -1,
                            .peer = *SocketAddress::parse("[2001:db8:2::5]:1"),
                            .since = t0});
            }
            EXPECT_EQ(turns.find(1), nullptr);
            std::string heard;
            char buffer[256];
            while (true) {
                const auto got = ::recv(ends[1], buffer, sizeof buffer, 0);
                if (got <= 0) {
                    // Told, the client reads to a clean end, nothing it sent left to reset it;
                    // unspoken, the close may well reset it.
                    if (spoke) {
                        EXPECT_EQ(got, 0);
                    }
                    break;
                }
                heard.append(buffer, std::size_t(got));
            }
            ::close(ends[1]);
            if (!spoke) {
                EXPECT_EQ(heard, "");
                continue;
            }
            ASSERT_GT(heard.size(), 17u);
            const auto length = (std::size_t(std::uint8_t(heard[0])) << 16) |
                                (std::size_t(std::uint8_t(heard[1])) << 8) | std::uint8_t(heard[2]);
            EXPECT_EQ(length + 9, heard.size());
            EXPECT_EQ(heard.substr(3, 6), std::string("\x07\0\0\0\0\0", 6));
            // No stream begun, NO_ERROR, and why.
            EXPECT_EQ(heard.substr(9, 8), std::string(8, '\0'));
            EXPECT_FALSE(heard.substr(17).empty());
        }
    }
}

// Every turn lets in at most one connection: the rest of the call is spent.
std::vector<ConnectionTurns::Waiting> one_turn(ConnectionTurns& turns, Clock::time_point now) {
    return turns.turns(
        now, kAnyPlaces,
        [first = true](const ConnectionTurns::Waiting&, ConnectionTurns::Share) mutable {
            return std::exchange(first, false) ? ConnectionTurns::Opening::Open
                                               : ConnectionTurns::Opening::RoundFull;
        });
}

// Behind one address a stranger keeps `loops` connections in the line, each reopened at once as
// soon as it is let in (as a client re-sending its hello does once the server has answered it),
// and `more` new ones besides at each turn; a workstation's connection comes among them, after
// `before` of the address's turns. Before a token nothing tells them apart: the workstation's is
// let in by its place in the address's order, within as many turns as came before it plus one,
// whatever the number of the stranger's and however fast they come back, and nothing is closed.
TEST(ConnectionTurns, AConnectionIsLetInByItsPlaceAtItsAddressHoweverManyReopenBeforeIt) {
    struct Case {
        int loops;
        int more;
        int before;
    };
    const Case cases[] = {
        {.loops = 8, .more = 0, .before = 0},   {.loops = 8, .more = 0, .before = 3},
        {.loops = 24, .more = 0, .before = 0},  {.loops = 24, .more = 0, .before = 7},
        {.loops = 100, .more = 0, .before = 0}, {.loops = 100, .more = 0, .before = 55},
        {.loops = 24, .more = 2, .before = 5},  {.loops = 100, .more = 3, .before = 10},
    };
    const auto address = *SocketAddress::parse("[2001:db8:aa::1]:1");
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.loops << " loops, " << c.more << " more a turn, "
                                          << c.before << " turns before");
        std::vector<std::uint64_t> closed;
        ConnectionTurns turns(
            {.in_all = 4096}, {},
            [&](ConnectionTurns::Waiting gone, std::string_view) { closed.push_back(gone.id); });
        const auto now = Clock::now();
        std::uint64_t next = 1;
        const auto come = [&] {
            turns.wait({.id = next, .fd = -1, .peer = address, .since = now});
            return next++;
        };
        for (int loop = 0; loop < c.loops; ++loop) {
            come();
        }
        std::optional<std::uint64_t> workstation;
        int ahead = 0;
        int turns_taken = 0;
        for (int turn = 0; turn < 2 * c.loops + 2 * c.before + 2; ++turn) {
            if (turn == c.before) {
                ahead = int(turns.size());
                workstation = come();
            }
            const auto in = one_turn(turns, now);
            ASSERT_EQ(in.size(), 1u);
            if (workstation && in.front().id == *workstation) {
                turns_taken = turn - c.before + 1;
                break;
            }
            // The stranger's connection let in is reopened at once, with more besides.
            for (int i = 0; i <= c.more; ++i) {
                come();
            }
        }
        EXPECT_GT(turns_taken, 0);
        EXPECT_LE(turns_taken, ahead + 1);
        EXPECT_TRUE(closed.empty());
    }
}

// A party that comes to wait with nothing waiting is a newcomer, however lately it was let in,
// and goes before parties with connections still waiting; but once the line has no time to spare
// (let in oldest first at the line's rate, one waiting would reach the longest wait were another to
// go first), the connection waiting longest takes the turn however many newcomers come, until the
// line has a turn's time to spare again.
TEST(ConnectionTurns, ANewcomerGoesFirstUntilTheLongestWaitingHasNoTimeToSpare) {
    for (const bool due : {false, true}) {
        SCOPED_TRACE(due ? "no time to spare" : "time to spare");
        // At 10 a second, the k-th of those waiting goes in k tenths of a second from now.
        ConnectionTurns turns({.in_all = 4096, .per_second = 10, .within = 4s});
        const auto t0 = Clock::now();
        std::uint64_t next = 1;
        const auto come = [&](const std::string& address, Clock::time_point since) {
            turns.wait({.id = next,
                        .fd = -1,
                        .peer = *SocketAddress::parse("[" + address + "]:1"),
                        .since = since});
            return next++;
        };
        // A busy /64 with connections waiting, let in once already.
        for (int i = 0; i < 10; ++i) {
            come("2001:db8:b::1", t0);
        }
        ASSERT_EQ(one_turn(turns, t0).front().id, 1u);
        // The 9 left waiting since t0: the last would go in at 3.4 s or 4.1 s.
        const auto now = t0 + (due ? 3200ms : 2500ms);
        EXPECT_EQ(turns.time_to_spare(now), due ? -100ms : 600ms);
        int busy = 0;
        for (int turn = 0; turn < 9; ++turn) {
            // A newcomer from a /64 of its own before each turn.
            come("2001:db8:" + std::to_string(100 + turn) + "::1", now);
            const auto in = one_turn(turns, now);
            ASSERT_EQ(in.size(), 1u);
            busy += in.front().network == "2001:db8:b::/64" ? 1 : 0;
        }
        // Oldest first while the last of them would go in at 4.1, 4.0 and 3.9 s (a turn's time
        // to spare at most), then the newcomers again.
        EXPECT_EQ(busy, due ? 3 : 0);
    }
}

// A /64 whose connections were all let in, and hold nothing past the line any more, comes back
// as a newcomer: a practice's sign-in from a new address goes before the busy /64s' next
// connections, though its /64 was let in last. One whose last turn's connection is still held past
// the line (a handshake under way), at the sign-in's address or another of its /64, is no
// newcomer: a flood's /64 whose connections all wait for their handshakes, or one taking a fresh
// address for each connection, goes behind the others.
TEST(ConnectionTurns, A64WithNothingWaitingOrHeldComesBackAsANewcomer) {
    struct Case {
        std::string name;
        std::map<std::string, int> held;
        bool first;
    };
    const Case cases[] = {
        {.name = "holding nothing", .first = true},
        {.name = "its last turn's connection held at another address",
         .held = {{"2001:db8:1::5", 1}},
         .first = false},
        {.name = "a connection held at its own address",
         .held = {{"2001:db8:1::6", 1}},
         .first = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto held = [&](const std::string& key, bool network) {
            int sum = 0;
            for (const auto& [address, count] : c.held) {
                const auto peer = *SocketAddress::parse("[" + address + "]:1");
                sum += (network ? peer.network_key() : peer.address_key()) == key ? count : 0;
            }
            return sum;
        };
        ConnectionTurns turns(
            {.in_all = 4096}, [&](const std::string& address) { return held(address, false); }, {},
            [&](const std::string& network) { return held(network, true); });
        const auto now = Clock::now();
        std::uint64_t next = 1;
        const auto come = [&](const std::string& address) {
            turns.wait({.id = next,
                        .fd = -1,
                        .peer = *SocketAddress::parse("[" + address + "]:1"),
                        .since = now});
            return next++;
        };
        for (const auto* busy : {"2001:db8:10::1", "2001:db8:11::1", "2001:db8:12::1"}) {
            come(busy);
            come(busy);
        }
        come("2001:db8:1::5");
        // One of each /64 let in, the practice's last: the busy ones still wait.
        for (const std::uint64_t id : {1, 3, 5, 7}) {
            ASSERT_EQ(one_turn(turns, now).front().id, id);
        }
        const auto sign_in = come("2001:db8:1::6");
        EXPECT_EQ(one_turn(turns, now).front().id == sign_in, c.first);
    }
}

// 2,000 fresh addresses of 8 /64s wait past the listener's rate: a workstation of another /64
// goes in before the second connection of any of them. A /64 or address whose rate is spent keeps
// its place for the next round without holding back anyone behind it.
TEST(ConnectionTurns, TurnsGoToThe64LetInLeastLatelyAndASpentRateHoldsBackOnlyItsParty) {
    using Opening = ConnectionTurns::Opening;
    ConnectionTurns turns({.in_all = 4096});
    std::vector<Came> flood;
    for (int i = 0; i < 2'000; ++i) {
        flood.push_back({"2001:db8:" + std::to_string(i % 8) + "::" + std::to_string(i / 8 + 1)});
    }
    EXPECT_TRUE(wait_all(turns, flood).empty());
    constexpr std::uint64_t kWorkstation = 5'000;
    wait_all(turns, {{"2001:db8:77::5"}}, kWorkstation);

    const auto now = Clock::now();
    std::vector<std::string> let_in;
    int asked = 0;
    const auto one_call = [&](std::size_t most, const std::string& spent, Opening why,
                              const std::string& only = "") {
        let_in.clear();
        asked = 0;
        for (const auto& w :
             turns.turns(now, kAnyPlaces,
                         [&](const ConnectionTurns::Waiting&waiting, ConnectionTurns::Share) {
                             const auto& peer = waiting.peer;
                             ++asked;
                             if (peer.network_key() == spent || peer.address_key() == spent) {
                                 return why;
                             }
                             if (!only.empty() && peer.network_key() != only) {
                                 return Opening::NetworkSpent;
                             }
                             if (let_in.size() == most) {
                                 return Opening::RoundFull;
                             }
                             let_in.push_back(peer.address_key());
                             return Opening::Open;
                         })) {
            EXPECT_EQ(w.network, w.peer.network_key());
        }
    };
    // The first /64 is past its rate: it waits, the others go by turns, one each.
    one_call(8, "2001:db8::/64", Opening::NetworkSpent);
    EXPECT_EQ(let_in.size(), 8u);
    EXPECT_TRUE(std::ranges::find(let_in, "2001:db8:77::5") != let_in.end());
    EXPECT_EQ(turns.find(kWorkstation), nullptr);
    // Asked once for the spent /64, not for each of its 250 addresses.
    EXPECT_EQ(asked, 10);
    // Now the first /64 goes first, being the one let in least lately; its first address is past
    // its own rate, and the next of that /64 goes instead.
    one_call(1, "2001:db8::1", Opening::AddressSpent);
    EXPECT_EQ(let_in, std::vector<std::string>{"2001:db8::2"});
    // The first address waited in its place in its /64.
    one_call(1, "", Opening::Open, "2001:db8::/64");
    EXPECT_EQ(let_in, std::vector<std::string>{"2001:db8::1"});
}

// The line as the gate runs it, on a clock of the test's: its limits and rates as the gate sets
// them, a round every 20 ms, a stranger keeping its connections in the line and workstations
// connecting among them.
class LineRig {
  public:
    static constexpr auto kRound = 20ms;

    explicit LineRig(std::set<std::string> standing = {})
        : rates_(FloodedClients::Limits{}),
          turns_(
              limits(), {},
              [this](ConnectionTurns::Waiting gone, std::string_view) { closed_.insert(gone.id); }),
          standing_(std::move(standing)) {}

    static ConnectionTurns::Limits limits() {
        ConnectionTurns::Limits limits;
        limits.per_second = FloodedClients::Limits{}.listener_per_second;
        return limits;
    }

    std::uint64_t come(const std::string& address, bool stranger = true) {
        const auto id = next_++;
        turns_.wait({.id = id,
                     .fd = -1,
                     .peer = *SocketAddress::parse("[" + address + "]:1"),
                     .since = now_,
                     .standing = standing_.contains(address)});
        if (stranger) {
            strangers_.insert(id);
        }
        return id;
    }
    // A fault of `address` (a connection of its closed for flooding) just now.
    void fault(const std::string& address) {
        rates_.flooded(*SocketAddress::parse("[" + address + "]:1"), now_);
    }
    // One round: those let in, each with how long it waited.
    std::vector<std::pair<ConnectionTurns::Waiting, Clock::duration>> round() {
        now_ += kRound;
        turns_.expired(now_);
        std::vector<std::pair<ConnectionTurns::Waiting, Clock::duration>> in;
        for (auto& w : turns_.turns(
                 now_, kAnyPlaces,
                 [&](const ConnectionTurns::Waiting&waiting, ConnectionTurns::Share share) {
                     return ConnectionTurns::open_by(rates_, waiting, share,
                                                     standing_.contains(waiting.address), now_);
                 })) {
            const auto waited = now_ - w.since;
            longest_ = std::max(longest_, waited);
            in.emplace_back(std::move(w), waited);
        }
        return in;
    }
    bool stranger(std::uint64_t id) const { return strangers_.contains(id); }
    Clock::time_point now() const { return now_; }
    Clock::duration longest() const { return longest_; }
    const std::set<std::uint64_t>& closed() const { return closed_; }

  private:
    FloodedClients rates_;
    ConnectionTurns turns_;
    std::set<std::string> standing_;
    Clock::time_point now_ = Clock::now();
    std::uint64_t next_ = 1;
    std::set<std::uint64_t> strangers_;
    std::set<std::uint64_t> closed_;
    Clock::duration longest_{};
};

// The promise in seconds: whatever the stranger's spread over addresses, /64s and NAT addresses,
// up to the line's bound, every connection waiting is let in within the stated wait (and a round),
// a workstation's among them, and nothing is closed for waiting. The stranger either re-sends its
// hello at once on a new connection whenever one is let in, or leaves each to the line at a steady
// pace and comes back a second after its turn.
TEST(ConnectionTurns, EveryConnectionIsLetInWithinTheStatedWaitWhateverTheSpread) {
    struct Group {
        std::string prefix;
        int addresses;
        int connections;
    };
    struct Case {
        std::string name;
        std::vector<Group> stranger;
        // The workstation's address, behind which the stranger's first group connects.
        std::string workstation = "2001:db8:aa::1";
        bool resent = true;
        bool faulted = false;
        bool standing = false;
        // The workstation comes from a /64 with nothing waiting: a newcomer, let in within a few
        // rounds, not behind the stranger's connections.
        bool newcomer = false;
    };
    const std::vector<Group> nat300{
        {.prefix = "2001:db8:aa::", .addresses = 1, .connections = 300}};
    const std::vector<Group> nat1000{
        {.prefix = "2001:db8:aa::", .addresses = 1, .connections = 1000}};
    const std::vector<Group> nat2000{
        {.prefix = "2001:db8:aa::", .addresses = 1, .connections = 2000}};
    const std::vector<Group> nat4000{
        {.prefix = "2001:db8:aa::", .addresses = 1, .connections = 4000}};
    const std::vector<Group> beside{
        {.prefix = "2001:db8:aa::", .addresses = 1, .connections = 1000},
        {.prefix = "2001:db8:b1::", .addresses = 50, .connections = 250},
        {.prefix = "2001:db8:b2::", .addresses = 50, .connections = 250},
        {.prefix = "2001:db8:b3::", .addresses = 50, .connections = 250},
        {.prefix = "2001:db8:b4::", .addresses = 50, .connections = 250}};
    std::vector<Group> many64s;
    for (int i = 0; i < 600; ++i) {
        many64s.push_back({.prefix = "2001:db8:" + std::to_string(1000 + i) + "::",
                           .addresses = 1,
                           .connections = 4});
    }
    const Case cases[] = {
        {.name = "300 behind one NAT address", .stranger = nat300},
        {.name = "1,000 behind one NAT address", .stranger = nat1000},
        {.name = "2,000 behind one NAT address", .stranger = nat2000},
        {.name = "2,000 behind one NAT address, paced", .stranger = nat2000, .resent = false},
        {.name = "4,000 behind one NAT address, near the line's bound", .stranger = nat4000},
        {.name = "1,000 paced", .stranger = nat1000, .resent = false},
        {.name = "2,000 at a NAT address faulted", .stranger = nat2000, .faulted = true},
        {.name = "2,000 at a workstation's standing address",
         .stranger = nat2000,
         .standing = true},
        {.name = "1,000 at the NAT address beside 1,000 over 200 addresses of 4 /64s",
         .stranger = beside},
        {.name = "2,400 over 600 /64s, the workstation in a /64 of its own",
         .stranger = many64s,
         .workstation = "2001:db8:77::5",
         .newcomer = true},
        {.name = "4,000 behind one NAT address, the workstation in a /64 of its own",
         .stranger = nat4000,
         .workstation = "2001:db8:77::5",
         .newcomer = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LineRig line(c.standing ? std::set<std::string>{c.workstation} : std::set<std::string>{});
        if (c.faulted) {
            line.fault(c.workstation);
        }
        std::vector<std::string> stranger;
        for (const auto& group : c.stranger) {
            for (int n = 0; n < group.connections; ++n) {
                stranger.push_back(group.prefix + std::to_string(1 + n % group.addresses));
            }
        }
        // Resent: all at once; paced: over the first second.
        std::size_t opened = c.resent ? stranger.size() : 0;
        for (std::size_t n = 0; n < opened; ++n) {
            line.come(stranger[n]);
        }
        // A connection of the stranger's comes back, at its address, at the given round.
        std::multimap<int, std::string> back;
        std::map<std::uint64_t, std::string> address_of;
        std::map<std::uint64_t, int> workstation_came;
        std::vector<Clock::duration> workstation_waits;
        const int rounds = int(12s / LineRig::kRound);
        for (int r = 0; r < rounds; ++r) {
            if (!c.resent && opened < stranger.size()) {
                const auto more = std::min(stranger.size(), opened + stranger.size() / 50);
                for (; opened < more; ++opened) {
                    address_of[line.come(stranger[opened])] = stranger[opened];
                }
            }
            for (auto [at, end] = back.equal_range(r); at != end; ++at) {
                address_of[line.come(at->second)] = at->second;
            }
            back.erase(r);
            // A workstation signs in every half second from 1 s on.
            if (r >= 50 && r % 25 == 0) {
                workstation_came[line.come(c.workstation, false)] = r;
            }
            for (const auto& [w, waited] : line.round()) {
                if (!line.stranger(w.id)) {
                    workstation_waits.push_back(waited);
                    continue;
                }
                back.emplace(c.resent ? r + 1 : r + 50, w.address);
            }
        }
        EXPECT_LE(line.longest(), LineRig::limits().within + LineRig::kRound);
        EXPECT_TRUE(line.closed().empty()) << line.closed().size() << " closed";
        // Every workstation's connection that came in time to be let in within the wait was.
        std::size_t due = 0;
        for (const auto& [id, came] : workstation_came) {
            due += came * LineRig::kRound + LineRig::limits().within + LineRig::kRound <= 12s;
        }
        EXPECT_GE(workstation_waits.size(), due);
        if (c.newcomer) {
            for (const auto waited : workstation_waits) {
                EXPECT_LE(waited, 3 * LineRig::kRound);
            }
        }
        std::cerr << c.name << ": the longest wait "
                  << std::chrono::duration<double>(line.longest()).count() << " s\n";
    }
}

// The listener's rate spent holds back strangers only: a standing address's connection, held to
// its own rate, goes on in the same round, whether its address stood before anyone waited or came
// to stand (a workstation signing in behind a NAT address) while the stranger's connections there
// still wait.
TEST(ConnectionTurns, TheLinesRateSpentHoldsBackStrangersOnly) {
    using Opening = ConnectionTurns::Opening;
    for (const bool came_to_stand : {false, true}) {
        SCOPED_TRACE(came_to_stand ? "came to stand while others wait there" : "standing");
        ConnectionTurns turns({.in_all = 4096});
        const auto now = Clock::now();
        std::uint64_t next = 1;
        for (int i = 0; i < 20; ++i) {
            const auto address = came_to_stand && i % 2 == 0
                                     ? std::string("2001:db8:aa::1")
                                     : "2001:db8:" + std::to_string(i) + "::1";
            turns.wait({.id = next++,
                        .fd = -1,
                        .peer = *SocketAddress::parse("[" + address + "]:1"),
                        .since = now});
        }
        const auto standing = next++;
        turns.wait({.id = standing,
                    .fd = -1,
                    .peer = *SocketAddress::parse("[2001:db8:aa::1]:1"),
                    .since = now,
                    .standing = true});
        int asked = 0;
        const auto in = turns.turns(
            now, kAnyPlaces, [&](const ConnectionTurns::Waiting& waiting, ConnectionTurns::Share) {
                ++asked;
                return waiting.standing ? Opening::Open : Opening::LineSpent;
            });
        ASSERT_EQ(in.size(), 1u);
        EXPECT_EQ(in.front().id, standing);
        // Asked for one stranger's connection, not for each.
        EXPECT_EQ(asked, 2);
        EXPECT_EQ(turns.size(), 20u);
    }
}

// A party past its share holds back no other party within its own, wherever it stands in the
// order: once the rest of its /64, or of its kind, has been let in, the parties still within their
// shares go on at them, and only then is the line's rate shared out among those past theirs.
TEST(ConnectionTurns, APartyPastItsShareHoldsBackNoOtherWithinTheirs) {
    using Opening = ConnectionTurns::Opening;
    using Share = ConnectionTurns::Share;
    struct Case {
        std::string name;
        // In the order they come: address, from a standing address.
        std::vector<std::pair<std::string, bool>> came;
        // Past its share.
        std::string spent;
    };
    const Case cases[] = {
        {.name = "an address past its share beside one of its /64 let in",
         .came = {{"2001:db8:a::1", false},
                  {"2001:db8:a::2", false},
                  {"2001:db8:b::1", false},
                  {"2001:db8:a::1", false},
                  {"2001:db8:b::1", false},
                  {"2001:db8:b::1", false}},
         .spent = "2001:db8:a::1"},
        {.name = "a standing address past its share beside another standing one let in",
         .came = {{"2001:db8:a::1", true},
                  {"2001:db8:c::1", true},
                  {"2001:db8:b::1", false},
                  {"2001:db8:b::1", false},
                  {"2001:db8:b::1", false}},
         .spent = "2001:db8:a::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionTurns turns({.in_all = 4096});
        const auto now = Clock::now();
        std::uint64_t next = 1;
        for (const auto& [address, standing] : c.came) {
            turns.wait({.id = next++,
                        .fd = -1,
                        .peer = *SocketAddress::parse("[" + address + "]:1"),
                        .since = now,
                        .standing = standing});
        }
        std::vector<std::pair<std::string, Share>> asked;
        const auto in =
            turns.turns(now, kAnyPlaces, [&](const ConnectionTurns::Waiting& waiting, Share share) {
                asked.emplace_back(waiting.address, share);
                return waiting.address == c.spent && share == Share::Own ? Opening::AddressSpent
                                                                         : Opening::Open;
            });
        EXPECT_EQ(in.size(), c.came.size());
        // Asked at its share once, then at the line's rate; every other at its own share.
        for (const auto& [address, share] : asked) {
            if (address != c.spent) {
                EXPECT_EQ(share, Share::Own) << address;
            }
        }
        EXPECT_EQ(std::ranges::count(asked, std::pair{c.spent, Share::Own}), 1);
    }
}

// The line lets a connection in only when the listener has a place for it, free or held by a
// connection past its time to make progress; otherwise it waits (not let in to be displaced, not
// refused), and goes in when a place frees. Steps on a fake clock, counting milliseconds.
TEST(ConnectionTurns, TheLineLetsInOnlyAsFastAsPlacesCanBeGiven) {
    struct Step {
        int at_ms;
        // Connections that leave the listener, come to the line, then are let in this round.
        std::vector<std::string> leave;
        std::vector<std::string> come;
        std::vector<std::string> let_in;
        // Those the connections let in took the place of.
        std::vector<std::string> displaced;
    };
    struct Case {
        std::string name;
        // Let in at 0 ms, filling the listener.
        std::vector<std::string> held;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {.name = "no place: it waits, and goes in when one leaves",
         .held = {"a1", "a2"},
         .steps = {{.at_ms = 100, .come = {"w"}},
                   {.at_ms = 1500},
                   {.at_ms = 1600, .leave = {"a2"}, .let_in = {"w"}}}},
        {.name = "no place until the first reach their time: then it takes one's place",
         .held = {"a1", "a2"},
         .steps = {{.at_ms = 100, .come = {"w", "x"}},
                   {.at_ms = 1999},
                   {.at_ms = 2000, .let_in = {"w", "x"}, .displaced = {"a1", "a2"}}}},
        {.name = "one place: the first in line goes, the next waits for a place",
         .held = {"a1"},
         .steps = {{.at_ms = 100, .come = {"w", "x"}},
                   {.at_ms = 200, .leave = {"a1"}, .let_in = {"w"}},
                   {.at_ms = 2199},
                   {.at_ms = 2200, .let_in = {"x"}, .displaced = {"w"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t0 = Clock::now();
        ConnectionRoster roster(int(c.held.size()),
                                {.handshake = 10s, .unused = 30s, .progress = 2s});
        ConnectionTurns turns({.in_all = 16, .per_second = 1000});
        std::map<std::string, std::uint64_t> ids;
        std::map<std::uint64_t, std::string> names;
        const auto named = [&](const std::string& name) {
            const auto id = std::uint64_t(ids.size() + 1);
            ids.emplace(name, id);
            names.emplace(id, name);
            return id;
        };
        for (const auto& name : c.held) {
            ASSERT_TRUE(
                roster.admit(named(name), {.network = "10.0.0.1", .address = "10.0.0.1"}, t0)
                    .admitted);
        }
        for (const auto& step : c.steps) {
            SCOPED_TRACE(step.at_ms);
            const auto now = t0 + std::chrono::milliseconds(step.at_ms);
            for (const auto& name : step.leave) {
                roster.leave(ids.at(name));
            }
            for (const auto& name : step.come) {
                turns.wait({.id = named(name),
                            .fd = -1,
                            .peer = *SocketAddress::parse("10.0.0.2:1"),
                            .since = now});
            }
            std::vector<std::string> let_in;
            std::vector<std::string> displaced;
            for (const auto& in :
                 turns.turns(now, roster.places(now),
                             [](const ConnectionTurns::Waiting&, ConnectionTurns::Share) {
                                 return ConnectionTurns::Opening::Open;
                             })) {
                let_in.push_back(names.at(in.id));
                const auto admission =
                    roster.admit(in.id, {.network = in.network, .address = in.address}, now);
                ASSERT_TRUE(admission.admitted);
                if (admission.displaced) {
                    displaced.push_back(names.at(*admission.displaced));
                }
            }
            EXPECT_EQ(let_in, step.let_in);
            EXPECT_EQ(displaced, step.displaced);
        }
    }
}

}  // namespace
}  // namespace velmarin::server
