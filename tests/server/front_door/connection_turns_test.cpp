#include "server/front_door/connection_turns.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// Where every /64 waiting holds one place, the one that came most lately gives way: a flood's
// connections reopened as fast as the line turns them away weigh one more, so they take each
// other's places and not that of a sign-in from a new /64 that came between them.
TEST(ConnectionTurns, ANewcomerKeepsItsPlaceFromConnectionsReopenedAfterTheLineTurnedThemAway) {
    ConnectionTurns turns({.per_address = 1, .in_all = 4});
    // Each flood address turns its own first connection away at its bound, and comes again.
    EXPECT_EQ(wait_all(turns, {{"2001:db8:f1::1"},
                               {"2001:db8:f1::1"},
                               {"2001:db8:f2::1"},
                               {"2001:db8:f2::1"},
                               {"2001:db8:f3::1"},
                               {"2001:db8:f3::1"},
                               {"2001:db8:99::1"},
                               {"2001:db8:f4::1"}}),
              (std::vector<std::uint64_t>{1, 3, 5, 6}));
    EXPECT_NE(turns.find(7), nullptr);
}

// A client retrying at a steady pace is not kept out for good by the memory of its own turn-away:
// turned away again while that memory stands does not renew it, so one memory after its first
// turn-away it weighs what it holds, and the flood's connections reopened as fast as they are
// turned away, which weigh one more, give way to it.
TEST(ConnectionTurns, AClientRetryingAtASteadyPaceIsNotKeptOutByItsOwnTurnAway) {
    ConnectionTurns turns({.per_address = 1, .in_all = 2});
    const auto start = Clock::now();
    std::uint64_t next = 1;
    const auto come = [&](const std::string& address, std::chrono::seconds at) {
        const auto id = next++;
        turns.wait({.id = id,
                    .fd = -1,
                    .peer = *SocketAddress::parse("[" + address + "]:1"),
                    .since = start + at});
        return id;
    };
    const std::string x = "2001:db8:1::1";
    const std::string y = "2001:db8:2::1";
    const std::string w = "2001:db8:99::1";
    // The line full, the workstation's connection the one come most lately: turned away.
    come(x, 0s);
    const auto first = come(w, 0s);
    come(y, 0s);
    ASSERT_EQ(turns.find(first), nullptr);
    // The flood's addresses reopen at their bound, each turned away once and weighing one more.
    come(x, 1s);
    come(y, 1s);
    // Its retry 5 s on takes a place, and the flood's next connection takes it back: the
    // workstation weighs one more for its turn-away at 0 s.
    const auto second = come(w, 5s);
    ASSERT_NE(turns.find(second), nullptr);
    come(y, 5s);
    ASSERT_EQ(turns.find(second), nullptr);
    // 10 s after its first turn-away it weighs only its place, the flood's addresses one more.
    const auto third = come(w, 10s);
    come(y, 10s);
    EXPECT_NE(turns.find(third), nullptr);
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
    ConnectionTurns turns({.per_address = 8, .in_all = 6}, [&](const std::string& address) {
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
        ConnectionTurns turns({.per_address = 8, .in_all = 6}, [&](const std::string& address) {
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
    ConnectionTurns turns({.per_address = 8, .in_all = 6}, [&](const std::string& address) {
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
            ConnectionTurns turns({.per_address = 8, .in_all = 1});
            turns.wait({.id = 1,
                        .fd = ends[0],
                        .peer = *SocketAddress::parse("[2001:db8:f1::1]:1"),
                        .since = t0,
                        .spoke = spoke});
            if (expires) {
                EXPECT_EQ(turns.expired(t0 + 11s), 1);
            } else {
                EXPECT_EQ(turns.wait({.id = 2,
                                      .fd = -1,
                                      .peer = *SocketAddress::parse("[2001:db8:2::5]:1"),
                                      .since = t0}),
                          1);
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

// One address behind which a client keeps `loops` connections, each reopened at once when it is
// closed or, once let in, when it ends, as a stranger re-sending its hello does; and one more
// connection of that address (a workstation's, which looks the same before its token) that comes
// among them. Told what the address holds past the line (`ends_later`), a connection let in is
// held there until end_let_in(); else it ends at once. A connection turned away at once is closed
// at once, nothing kept: the fastest its client can reopen it.
struct Reopening {
    static constexpr std::string_view kAddress = "2001:db8:aa::1";

    explicit Reopening(int loops, bool ends_later = false,
                       std::chrono::milliseconds kept = 0ms)
        : turns({.per_address = 8, .in_all = 256, .kept = kept},
                ends_later ? ConnectionTurns::HeldElsewhere([this](const std::string& address) {
                    return address == kAddress ? int(let_in.size()) : 0;
                })
                           : ConnectionTurns::HeldElsewhere{},
                [this](ConnectionTurns::Waiting closed, std::string_view why) {
                    closed_ids.push_back(closed.id);
                    reasons[closed.id] = std::string(why);
                }),
          ends_later(ends_later),
          current(std::size_t(loops)) {
        for (std::size_t loop = 0; loop < current.size(); ++loop) {
            come(loop);
        }
    }

    std::uint64_t come_alone() {
        const auto id = next++;
        turns.wait({.id = id,
                    .fd = -1,
                    .peer = *SocketAddress::parse("[" + std::string(kAddress) + "]:1"),
                    .since = now});
        return id;
    }
    void come(std::size_t loop) { current[loop] = come_alone(); }
    // Each loop whose connection was closed reopens it at once, again and again: `most` times in
    // all, a storm of reconnects far faster than the address's turns.
    void reopen_closed(int most = 64) {
        for (std::size_t seen = 0; seen < closed_ids.size() && most > 0; ++seen) {
            const auto loop = std::ranges::find(current, closed_ids[seen]);
            if (loop != current.end()) {
                come(std::size_t(loop - current.begin()));
                --most;
            }
        }
    }
    // One of the address's turns: what it let in; a loop's connection let in is reopened once it
    // ends.
    std::vector<std::uint64_t> one_turn() {
        std::vector<std::uint64_t> taken;
        for (const auto& w :
             turns.turns(now, [first = true](const SocketAddress&) mutable {
                 return std::exchange(first, false);
             })) {
            taken.push_back(w.id);
            if (const auto loop = std::ranges::find(current, w.id); loop != current.end()) {
                let_in.push_back(std::size_t(loop - current.begin()));
            }
        }
        if (!ends_later) {
            end_let_in();
        }
        return taken;
    }
    // The loops' connections let in end, and each is reopened.
    void end_let_in() {
        const auto ended = std::exchange(let_in, {});
        for (const auto loop : ended) {
            come(loop);
        }
    }
    bool closed(std::uint64_t id) const {
        return std::ranges::find(closed_ids, id) != closed_ids.end();
    }
    // The address's turns, `between` done after each, until `id` is let in: whether it was within
    // its address's 8 places' worth of turns, never turned away meanwhile.
    template <typename Between>
    bool let_in_by_turns(std::uint64_t id, Between between) {
        for (int turn = 1; turn <= 8; ++turn) {
            const auto one = one_turn();
            const bool in = std::ranges::find(one, id) != one.end();
            between();
            if (closed(id)) {
                ADD_FAILURE() << "turned away after " << turn << " turns";
                return false;
            }
            if (in) {
                return true;
            }
        }
        return false;
    }

    // The time the address's clients come and its turns are given at.
    Clock::time_point now = Clock::now();
    std::vector<std::uint64_t> closed_ids;
    std::map<std::uint64_t, std::string> reasons;
    ConnectionTurns turns;
    bool ends_later;
    std::vector<std::uint64_t> current;
    // The loops whose connection was let in and has not ended yet.
    std::vector<std::size_t> let_in;
    std::uint64_t next = 1;
};

// Behind an address whose every place in the line a client's reopened connections hold, a
// workstation's connection that comes there is let in by the address's turns, within as many as
// it holds places: the connection it turned away and every one reopened after it are turned away
// themselves, not the workstation's, though each comes at once.
TEST(ConnectionTurns, AConnectionAtAFullAddressIsLetInByTurnsNotTurnedAwayByReopenedOnes) {
    Reopening address(8);
    address.reopen_closed();
    ASSERT_TRUE(address.closed_ids.empty());
    const auto workstation = address.come_alone();
    address.reopen_closed();
    ASSERT_FALSE(address.closed_ids.empty());
    ASSERT_FALSE(address.closed(workstation));
    EXPECT_TRUE(address.let_in_by_turns(workstation, [&] { address.reopen_closed(); }));
    EXPECT_EQ(address.turns.size(), 8u);
}

// A connection let in keeps its place at its address until it ends, so that what its client
// reopens then finds that place: a workstation's connection that comes meanwhile takes the place
// of the address's youngest rather than the place of the one let in, which, reopened, would have
// found the address full and turned the workstation's, the youngest, away. The youngest's
// reconnect, coming while the address is full only by the one let in, waits rather than being
// turned away again and again until that one ends.
TEST(ConnectionTurns, AConnectionLetInHoldsItsPlaceUntilItEnds) {
    Reopening address(8, /*ends_later=*/true);
    ASSERT_EQ(address.one_turn().size(), 1u);
    const auto workstation = address.come_alone();
    ASSERT_EQ(address.closed_ids.size(), 1u);
    address.reopen_closed();
    EXPECT_EQ(address.closed_ids.size(), 1u);
    address.end_let_in();
    address.reopen_closed();
    ASSERT_FALSE(address.closed(workstation));
    EXPECT_TRUE(address.let_in_by_turns(workstation, [&] {
        address.reopen_closed();
        address.end_let_in();
        address.reopen_closed();
    }));
}

// A connection let in ends, and before its client's reconnect comes, a workstation's connection
// takes the place that came free; the reconnect, finding the address full with the turn-away that
// came back with that place, takes the place of the youngest, the workstation's. Before a token
// nothing tells the two apart (a stranger's reconnect into a freed place, then a newcomer past
// the places, is the same sequence), so the workstation's is not closed for it: kept a while, it
// asks for a place again and is let in by the address's turns, while the stranger's loops go on.
TEST(ConnectionTurns, AConnectionDisplacedByAReconnectAsksAgainAndIsLetInNotClosed) {
    Reopening address(8, /*ends_later=*/true, /*kept=*/1000ms);
    ASSERT_EQ(address.one_turn().size(), 1u);
    // The one let in ends; its client's reconnect is yet to come.
    const auto ended = std::exchange(address.let_in, {});
    const auto workstation = address.come_alone();
    for (const auto loop : ended) {
        address.come(loop);
    }
    ASSERT_EQ(address.turns.find(workstation), nullptr);
    ASSERT_EQ(address.turns.kept(), 1u);
    // A turn every 40 ms; what each lets in ends before the next, and is reopened at once.
    int turns = 0;
    for (bool in = false; !in && turns < 100; ++turns) {
        address.now += 40ms;
        const auto one = address.one_turn();
        in = std::ranges::find(one, workstation) != one.end();
        address.end_let_in();
        address.reopen_closed();
        ASSERT_FALSE(address.closed(workstation)) << "after " << turns << " turns";
    }
    EXPECT_LE(turns, 1000ms / 40ms + 8 + 1);
}

// A program holding an address's places with connections that wait and are never reopened gives
// way to a newcomer there: its youngest goes (a stranger the first request showed, first), the
// newcomer waits its turn after those that came before it, and the program's connection reopened
// at once is turned away itself, for the address's turn-away comes back only with a turn.
TEST(ConnectionTurns, AProgramHoldingAnAddresssPlacesGivesWayToANewcomerThere) {
    struct Case {
        std::string name;
        std::optional<std::uint64_t> stranger;
        std::uint64_t gone;
    };
    const Case cases[] = {
        {.name = "none shown a stranger: its youngest", .gone = 8},
        {.name = "one shown a stranger: that one", .stranger = 3, .gone = 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reopening address(0);
        for (int i = 0; i < 8; ++i) {
            address.come_alone();
        }
        if (c.stranger) {
            address.turns.find(*c.stranger)->stranger = true;
        }
        const auto newcomer = address.come_alone();
        ASSERT_EQ(address.closed_ids, std::vector<std::uint64_t>{c.gone});
        const auto reopened = address.come_alone();
        ASSERT_EQ(address.closed_ids, (std::vector<std::uint64_t>{c.gone, reopened}));
        EXPECT_EQ(address.reasons[c.gone],
                  "more connections waiting their turn than the server holds");
        EXPECT_NE(address.reasons[reopened], address.reasons[c.gone]);
        std::vector<std::uint64_t> let_in;
        for (int turn = 0; turn < 8; ++turn) {
            const auto one = address.one_turn();
            let_in.insert(let_in.end(), one.begin(), one.end());
        }
        EXPECT_EQ(let_in.back(), newcomer);
        EXPECT_EQ(let_in.size(), 8u);
        EXPECT_TRUE(address.turns.empty());
    }
}

// A connection whose first request showed it a stranger's holds no place a newcomer must wait a
// turn for: at a full address each newcomer takes the place of its youngest such one, whatever
// the address's turn-away, so the owner's new plain connection, its token not read yet, is not
// turned away beside a program reopening plain connections as fast as they close.
TEST(ConnectionTurns, AShownStrangersPlaceGoesToANewcomerWhateverTheAddresssTurns) {
    Reopening address(0);
    for (int i = 0; i < 8; ++i) {
        address.come_alone();
    }
    address.turns.find(2)->stranger = true;
    address.turns.find(5)->stranger = true;
    const auto first = address.come_alone();
    const auto second = address.come_alone();
    EXPECT_EQ(address.closed_ids, (std::vector<std::uint64_t>{5, 2}));
    // No stranger left: the next newcomer finds the address's turn-away spent.
    const auto third = address.come_alone();
    EXPECT_EQ(address.closed_ids, (std::vector<std::uint64_t>{5, 2, third}));
    EXPECT_NE(address.turns.find(first), nullptr);
    EXPECT_NE(address.turns.find(second), nullptr);
}

// A client's connection in the line, as a socket pair: the line holds one end, and the client's
// shows whether the line has closed it.
struct PairedClient {
    int line_end = -1;
    int own_end = -1;

    PairedClient() {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        line_end = ends[0];
        own_end = ends[1];
    }
    ~PairedClient() { ::close(own_end); }
    PairedClient(const PairedClient&) = delete;
    PairedClient& operator=(const PairedClient&) = delete;

    bool closed() const {
        char byte;
        return ::recv(own_end, &byte, 1, MSG_DONTWAIT) == 0;
    }
};

// Past its address's places, a newcomer takes the place of the address's youngest once for each
// of the address's turns, and the one whose place it took, or the newcomer itself once that
// turn-away is spent, is kept unanswered for a while, then asks for a place again, as a newcomer
// would then; it is closed only once it has waited as long as a connection waits. So a client
// that reopens each connection as soon as it is closed reopens it no faster than that, where
// closed at once it came back as fast as the gate could close it, and a workstation's connection
// behind the same address that a reopened one displaced is not lost for it, but let in by the
// address's turns a while later. An address keeps as many as it has places (its one kept longest
// closed for the next), and those kept count with the line's bound of all, the first to go there.
TEST(ConnectionTurns, APlaceTakenAtAFullAddressIsAskedForAgainAfterAWhileNotLost) {
    const std::string a = "2001:db8:1::1";
    struct Step {
        std::string name;
        // The address of a newcomer, the next client; `turn`: the address a's turn, one let in;
        // neither: only time passes.
        std::string from;
        bool turn = false;
        std::chrono::milliseconds at;
        // The clients, by the order they came, whose connections the line has closed so far,
        // those waiting in it and those let in.
        std::set<std::size_t> closed;
        std::set<std::size_t> waiting;
        std::set<std::size_t> let_in;
    };
    const Step steps[] = {
        {.name = "a first connection", .from = a, .at = 0ms, .waiting = {0}},
        {.name = "the address's places full", .from = a, .at = 0ms, .waiting = {0, 1}},
        {.name = "the turn-away: its youngest kept", .from = a, .at = 0ms, .waiting = {0, 2}},
        {.name = "the turn-away spent: the newcomer kept", .from = a, .at = 0ms, .waiting = {0, 2}},
        {.name = "past its places kept, its kept longest closed",
         .from = a,
         .at = 100ms,
         .closed = {1},
         .waiting = {0, 2}},
        {.name = "another address waits, the line's bound reached with those kept",
         .from = "2001:db8:2::1",
         .at = 300ms,
         .closed = {1},
         .waiting = {0, 2, 5}},
        {.name = "past the bound of all the kept longest goes first",
         .from = "2001:db8:3::1",
         .at = 300ms,
         .closed = {1, 3},
         .waiting = {0, 2, 5, 6}},
        {.name = "a moment before its time",
         .at = 1099ms,
         .closed = {1, 3},
         .waiting = {0, 2, 5, 6}},
        {.name = "its time up, it asks again: the address full, its turn-away spent, kept again",
         .at = 1100ms,
         .closed = {1, 3},
         .waiting = {0, 2, 5, 6}},
        {.name = "a turn lets the address's oldest in, its place free",
         .turn = true,
         .at = 1200ms,
         .closed = {1, 3},
         .waiting = {2, 5, 6},
         .let_in = {0}},
        {.name = "its time up again, it takes that place",
         .at = 2100ms,
         .closed = {1, 3},
         .waiting = {2, 4, 5, 6},
         .let_in = {0}},
        {.name = "the turn-away come back with the place: the youngest kept again",
         .from = a,
         .at = 2200ms,
         .closed = {1, 3},
         .waiting = {2, 5, 6, 7},
         .let_in = {0}},
        {.name = "waited as long as a connection waits: closed, waiting or kept",
         .at = 10'100ms,
         .closed = {1, 2, 3, 4},
         .waiting = {5, 6, 7},
         .let_in = {0}},
    };
    ConnectionTurns turns({.per_address = 2, .in_all = 5, .kept = 1000ms});
    const auto start = Clock::now();
    std::vector<std::unique_ptr<PairedClient>> clients;
    std::set<std::size_t> let_in;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.turn) {
            for (const auto& in :
                 turns.turns(start + step.at, [&, one = true](const SocketAddress& peer) mutable {
                     return peer.address_key() == a && std::exchange(one, false);
                 })) {
                let_in.insert(in.id - 1);
                ::close(in.fd);
            }
        } else if (step.from.empty()) {
            turns.expired(start + step.at);
        } else {
            clients.push_back(std::make_unique<PairedClient>());
            turns.wait({.id = clients.size(),
                        .fd = clients.back()->line_end,
                        .peer = *SocketAddress::parse("[" + step.from + "]:1"),
                        .since = start + step.at});
        }
        std::set<std::size_t> closed;
        std::set<std::size_t> waiting;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (clients[i]->closed() && !let_in.contains(i)) {
                closed.insert(i);
            }
            if (turns.find(i + 1) != nullptr) {
                waiting.insert(i);
            }
        }
        EXPECT_EQ(closed, step.closed);
        EXPECT_EQ(waiting, step.waiting);
        EXPECT_EQ(let_in, step.let_in);
    }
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

// A newcomer holding nothing, waiting or past the line, brings its /64 to wait as a newcomer
// however lately it was let in, once what the /64's last turn let in holds nothing past the line
// either (a sign-in done, a workstation's connection now): it goes before /64s that hold
// connections past the line and were let in less lately, whoever else of its /64 waits. One that
// holds some past the line, or whose /64's last turn still holds its connection there, takes its
// turn as theirs.
TEST(ConnectionTurns, ANewcomerHoldingNothingBringsIts64AsANewcomer) {
    struct Case {
        std::string name;
        // What each address of the practice's /64 holds past the line.
        std::map<std::string, int> practice_holds;
        // A neighbour of the practice's /64 (::e, let in before ::5) waits again before ::6.
        bool neighbour_waits;
        std::string first;
    };
    const Case cases[] = {
        {.name = "holding nothing", .first = "2001:db8:1::6"},
        {.name = "holding two past the line",
         .practice_holds = {{"2001:db8:1::6", 2}},
         .first = "2001:db8:10::1"},
        {.name = "a neighbour holding some waits",
         .practice_holds = {{"2001:db8:1::e", 4}},
         .neighbour_waits = true,
         .first = "2001:db8:1::6"},
        {.name = "the last turn's connection still held",
         .practice_holds = {{"2001:db8:1::5", 1}},
         .first = "2001:db8:10::1"},
        {.name = "a neighbour waits and the last turn's connection is still held",
         .practice_holds = {{"2001:db8:1::5", 1}, {"2001:db8:1::e", 4}},
         .neighbour_waits = true,
         .first = "2001:db8:10::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionTurns turns({.per_address = 8, .in_all = 256}, [&](const std::string& address) {
            if (!address.starts_with("2001:db8:1::")) {
                return 4;
            }
            const auto held = c.practice_holds.find(address);
            return held == c.practice_holds.end() ? 0 : held->second;
        });
        const std::vector<Came> busy = {
            {"2001:db8:10::1"}, {"2001:db8:11::1"}, {"2001:db8:12::1"}, {"2001:db8:13::1"}};
        auto first_round = busy;
        first_round.push_back({"2001:db8:1::e"});
        first_round.push_back({"2001:db8:1::5"});
        wait_all(turns, first_round);
        const auto now = Clock::now();
        // All let in: the practice's /64 last (::5), so the most lately.
        EXPECT_EQ(turns.turns(now, [](const SocketAddress&) { return true; }).size(), 6u);
        wait_all(turns, busy, 10);
        if (c.neighbour_waits) {
            wait_all(turns, {{"2001:db8:1::e"}}, 15);
        }
        wait_all(turns, {{"2001:db8:1::6"}}, 20);
        const auto next = turns.turns(now, [first = true](const SocketAddress&) mutable {
            return std::exchange(first, false);
        });
        ASSERT_EQ(next.size(), 1u);
        EXPECT_EQ(next.front().peer.ip_text(), c.first);
    }
}

}  // namespace
}  // namespace velmarin::server
