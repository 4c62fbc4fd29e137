#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gate_rig.hpp"
#include "server/front_door/http2_gate.hpp"
#include "testing/support/wait.hpp"

// How the gate lets new connections in: the rates of new connections, the turns of those that
// come past them, and the standing that lets a party's own connection in at once.
namespace velmarin::server {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using velmarin::testing::kEventLimit;

// How long a connection that waits is watched not to be let in.
constexpr auto kStillWaiting = 300ms;

const std::string kSettings = frame(0x4, 0, 0, 0);

// The server's answer to stream 1, which ends its call: its SETTINGS first, then HEADERS with
// END_STREAM (":status: 200").
const std::string kAnswer = kSettings + std::string{0, 0, 1, 1, 5, 0, 0, 0, 1} + "\x88";

// HEADERS on stream 2, which only a server may open: a fault.
const std::string kFault = std::string{0, 0, 1, 1, 4, 0, 0, 0, 2} + "\x82";

TokenCheck tokens() {
    return [](std::string_view token) -> std::optional<TokenOwner> {
        if (token == "good-w" || token == "good-f") {
            return TokenOwner{.subject = "device:" + std::string(token.substr(5)),
                              .left = std::nullopt};
        }
        return std::nullopt;
    };
}

// A plain client from `from` that has sent the preface and `also`.
std::unique_ptr<GateClient> client_from(GateRig& rig, const std::string& from,
                                        std::string_view also = "") {
    auto client = std::make_unique<GateClient>(rig.port(), false, from);
    EXPECT_TRUE(client->send(std::string(kPreface) + std::string(also)));
    return client;
}

// The same, once the transport has its bytes; its end of the pair in `transport`.
std::unique_ptr<GateClient> handed_over(GateRig& rig, const std::string& from,
                                        std::string_view also, int& transport) {
    auto client = client_from(rig, from, also);
    transport = rig.transport().next(kEventLimit);
    EXPECT_GE(transport, 0);
    EXPECT_EQ(read_exactly(transport, kPreface.size() + also.size(), kEventLimit).size(),
              kPreface.size() + also.size());
    return client;
}

// The listener's tokens, and one new connection from each address, and no more for the test's
// length; the line's rate is spent by the first `direct` of all, so that those past their
// address's share wait in it rather than go in by the line's rate.
GateSettings one_new_connection_an_address(int direct) {
    GateSettings settings{.tokens = tokens()};
    settings.rates.any_burst = 1;
    settings.rates.any_per_second = 0;
    settings.rates.listener_burst = direct;
    settings.rates.listener_per_second = 0;
    return settings;
}

// Closes `connection` for a fault, once the transport has had what it sent before.

void fault(GateClient& connection) {
    ASSERT_TRUE(connection.send(kFault));
    EXPECT_TRUE(connection.closed_within(kEventLimit));
}

// A party's standing is its own: its token in the first request lets its new connection in at
// once past its address's rate, whatever others of the address do; nobody else's request does,
// nor the token of a party whose connection was closed for a fault.
TEST(ConnectionAdmission, AWaitingConnectionGoesInAtOnceWithTheTokenOfAPartyInStanding) {
    GateRig rig(nullptr, one_new_connection_an_address(2));
    int transport = -1;
    auto faulted = handed_over(rig, "127.0.0.5", request_headers(1, "good-f"), transport);
    fault(*faulted);
    auto first = handed_over(rig, "127.0.0.2", "", transport);

    struct Case {
        std::string name;
        std::string request;
        bool let_in;
    };
    const Case cases[] = {
        {.name = "no token", .request = request_headers(1, ""), .let_in = false},
        {.name = "a token not accepted", .request = request_headers(1, "bad"), .let_in = false},
        {.name = "the token of a party closed for a fault",
         .request = request_headers(1, "good-f"),
         .let_in = false},
        {.name = "nothing yet", .request = "", .let_in = false},
        {.name = "the token of a party in standing",
         .request = request_headers(1, "good-w"),
         .let_in = true},
    };
    std::vector<std::unique_ptr<GateClient>> waiting;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        waiting.push_back(client_from(rig, "127.0.0.2", c.request));
        const int handed = rig.transport().next(c.let_in ? kEventLimit : kStillWaiting);
        EXPECT_EQ(handed >= 0, c.let_in);
        if (handed >= 0) {
            const auto whole = std::string(kPreface) + c.request;
            EXPECT_EQ(read_exactly(handed, whole.size(), kEventLimit), whole);
        }
    }
}

// A client that sends its first request only once the server has spoken, as gRPC's does, is
// sent SETTINGS while its connection waits, and the token of that request then lets it in at once,
// while the connection that waited longer still waits. The transport gets all the client sent
// but its acknowledgement of those SETTINGS, which were not the transport's; the acknowledgement
// of the transport's own goes on.
TEST(ConnectionAdmission, AClientWaitingForTheServerToSpeakIsToldSettingsAndShowsItsToken) {
    GateRig rig(nullptr, one_new_connection_an_address(1));
    int transport = -1;
    auto first = handed_over(rig, "127.0.0.2", "", transport);
    auto older = client_from(rig, "127.0.0.2");
    auto owner = client_from(rig, "127.0.0.2", kSettings);
    EXPECT_EQ(older->read(kSettings.size(), kEventLimit), kSettings);
    ASSERT_EQ(owner->read(kSettings.size(), kEventLimit), kSettings);
    EXPECT_LT(rig.transport().next(kStillWaiting), 0);

    const auto ack = frame(0x4, 0x1, 0, 0);
    const auto request = request_headers(1, "good-w");
    const auto window = frame(0x8, 0, 0, 4, '\x01');
    ASSERT_TRUE(owner->send(ack + request + window));
    const int handed = rig.transport().next(kEventLimit);
    ASSERT_GE(handed, 0);
    const auto passed = std::string(kPreface) + kSettings + request + window;
    EXPECT_EQ(read_exactly(handed, passed.size(), kEventLimit), passed);
    ASSERT_TRUE(write_all(handed, kAnswer));
    EXPECT_EQ(owner->read(kAnswer.size(), kEventLimit), kAnswer);
    ASSERT_TRUE(owner->send(ack));
    EXPECT_EQ(read_exactly(handed, ack.size(), kEventLimit), ack);
    EXPECT_EQ(rig.transport().handed(), 2u);
}

// A party stands at an address once calls with its token ran there, and then the address is not
// held to the listener's rate of new connections, which strangers elsewhere spend; a stranger's
// calls, finished as well, make nobody stand at its address. A stranger's fault from a standing
// address is the stranger's and leaves the party standing there; a fault of the party's own
// connection there ends it.
TEST(ConnectionAdmission, StandingIsEarnedByAPartysCallsAndLostAtItsOwnFault) {
    GateSettings settings{.tokens = tokens()};
    settings.rates.listener_burst = 3;
    settings.rates.listener_per_second = 0;
    GateRig rig(nullptr, settings);
    int transport = -1;
    auto workstation = handed_over(rig, "127.0.0.2", request_headers(1, "good-w", true), transport);
    ASSERT_TRUE(write_all(transport, kAnswer));
    EXPECT_EQ(workstation->read(kAnswer.size(), kEventLimit), kAnswer);
    auto stranger = handed_over(rig, "127.0.0.3", request_headers(1, "", true), transport);
    ASSERT_TRUE(write_all(transport, kAnswer));
    EXPECT_EQ(stranger->read(kAnswer.size(), kEventLimit), kAnswer);
    auto other = handed_over(rig, "127.0.0.4", request_headers(1, "good-f", true), transport);
    ASSERT_TRUE(write_all(transport, kAnswer));
    EXPECT_EQ(other->read(kAnswer.size(), kEventLimit), kAnswer);

    // The listener's openings are spent.
    auto stranger_again = client_from(rig, "127.0.0.3");
    EXPECT_LT(rig.transport().next(kStillWaiting), 0);
    auto beside_workstation = handed_over(rig, "127.0.0.2", "", transport);
    fault(*beside_workstation);
    auto after_strangers_fault = handed_over(rig, "127.0.0.2", "", transport);
    auto beside_other = handed_over(rig, "127.0.0.4", "", transport);
    ASSERT_TRUE(other->send(kFault));
    EXPECT_TRUE(other->closed_within(kEventLimit));
    auto after_own_fault = client_from(rig, "127.0.0.4");
    EXPECT_LT(rig.transport().next(kStillWaiting), 0);
}

// One token used from many addresses stands at only its few latest: the oldest is held to the
// listener's rate again, the latest is not.
TEST(ConnectionAdmission, ATokenStandsAtOnlyItsFewLatestAddresses) {
    GateSettings settings{.tokens = tokens(), .standing = {.places = 4}};
    settings.rates.listener_burst = 6;
    settings.rates.listener_per_second = 0;
    GateRig rig(nullptr, settings);
    int transport = -1;
    std::vector<std::unique_ptr<GateClient>> used;
    for (int i = 2; i <= 7; ++i) {
        used.push_back(handed_over(rig, "127.0.0." + std::to_string(i),
                                   request_headers(1, "good-w", true), transport));
        ASSERT_TRUE(write_all(transport, kAnswer));
        EXPECT_EQ(used.back()->read(kAnswer.size(), kEventLimit), kAnswer);
    }
    auto oldest = client_from(rig, "127.0.0.2");
    EXPECT_LT(rig.transport().next(kStillWaiting), 0);
    auto latest = handed_over(rig, "127.0.0.7", "", transport);
}

// An address stays standing while a call with the party's token runs there, however long past the
// memory of calls ended; one whose call ended is forgotten after it.
TEST(ConnectionAdmission, AnAddressStaysStandingWhileALongCallRuns) {
    GateSettings settings{.tokens = tokens(), .standing = {.memory = 2s}};
    settings.rates.listener_burst = 2;
    settings.rates.listener_per_second = 0;
    GateRig rig(nullptr, settings);
    int transport = -1;
    auto long_call = handed_over(rig, "127.0.0.2", request_headers(1, "good-w"), transport);
    auto ended = handed_over(rig, "127.0.0.3", request_headers(1, "good-w", true), transport);
    ASSERT_TRUE(write_all(transport, kAnswer));
    EXPECT_EQ(ended->read(kAnswer.size(), kEventLimit), kAnswer);
    std::this_thread::sleep_for(3s);
    auto after_ended = client_from(rig, "127.0.0.3");
    EXPECT_LT(rig.transport().next(kStillWaiting), 0);
    auto beside_long_call = handed_over(rig, "127.0.0.2", "", transport);
}

// A stranger's fault from a workstation's address (two clients behind one router) does not hold
// back the workstation: its new connection's handshake goes on at once, where one from an address
// whose own party's connection, or a stranger alone, was closed for a fault waits its turn, here
// with the line's rate spent by the three that came first.
TEST(ConnectionAdmission, AStrangersFaultDoesNotHoldBackAWorkstationAtItsAddress) {
    GateSettings settings{.tokens = tokens(), .turns = {.longest = 1s}};
    settings.rates.burst = 0;
    settings.rates.per_second = 0;
    settings.rates.listener_burst = 3;
    settings.rates.listener_per_second = 0;
    GateRig rig(test_tls_context(), settings);
    const auto over_tls = [&](const std::string& from, std::string_view also) {
        auto client = std::make_unique<GateClient>(rig.port(), true, from);
        EXPECT_TRUE(client->handshake());
        EXPECT_TRUE(client->send(std::string(kPreface) + std::string(also)));
        const int transport = rig.transport().next(kEventLimit);
        EXPECT_GE(transport, 0);
        EXPECT_EQ(read_exactly(transport, kPreface.size() + also.size(), kEventLimit).size(),
                  kPreface.size() + also.size());
        return std::pair(std::move(client), transport);
    };
    auto [workstation, w_transport] = over_tls("127.0.0.2", request_headers(1, "good-w", true));
    ASSERT_TRUE(write_all(w_transport, kAnswer));
    EXPECT_EQ(workstation->read(kAnswer.size(), kEventLimit), kAnswer);
    auto [faulted, f_transport] = over_tls("127.0.0.4", request_headers(1, "good-f", true));
    ASSERT_TRUE(write_all(f_transport, kAnswer));
    EXPECT_EQ(faulted->read(kAnswer.size(), kEventLimit), kAnswer);
    fault(*faulted);
    for (const std::string from : {"127.0.0.2", "127.0.0.3"}) {
        auto stranger = over_tls(from, "").first;
        fault(*stranger);
    }

    struct Case {
        std::string from;
        bool at_once;
    };
    const Case cases[] = {
        {.from = "127.0.0.2", .at_once = true},
        {.from = "127.0.0.3", .at_once = false},
        {.from = "127.0.0.4", .at_once = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        GateClient again(rig.port(), true, c.from);
        EXPECT_EQ(again.handshake(), c.at_once);
    }
}

// A paired peer's connection is its own while it is paired: its calls without a token count
// against it. Once unpaired, the same open connection is a stranger's within a few seconds: such
// a call needs an opening of its address, here none.
TEST(ConnectionAdmission, AnUnpairedPeersOpenConnectionLosesItsStanding) {
    std::atomic<bool> p_paired = true;
    const auto paired = [&](std::string_view subject) {
        return subject == "peer:q" || (subject == "peer:p" && p_paired);
    };
    GateSettings settings{
        .tokens = [&](std::string_view token) -> std::optional<TokenOwner> {
            if (!token.starts_with("good-") || !paired("peer:" + std::string(token.substr(5)))) {
                return std::nullopt;
            }
            return TokenOwner{.subject = "peer:" + std::string(token.substr(5)),
                              .left = std::nullopt};
        },
        .parties = paired};
    settings.frames.open_burst = 0;
    settings.frames.opens_per_second = 0;
    GateRig rig(nullptr, settings);
    const auto untokened = request_headers(3, "", true);
    int p_transport = -1;
    int q_transport = -1;
    auto p = handed_over(rig, "127.0.0.2", request_headers(1, "good-p", true), p_transport);
    auto q = handed_over(rig, "127.0.0.3", request_headers(1, "good-q", true), q_transport);
    for (const auto& [client, transport] :
         {std::pair{p.get(), p_transport}, std::pair{q.get(), q_transport}}) {
        ASSERT_TRUE(client->send(untokened));
        EXPECT_EQ(read_exactly(transport, untokened.size(), kEventLimit), untokened);
    }

    p_paired = false;
    std::this_thread::sleep_for(2500ms);
    const auto later = request_headers(5, "", true);
    struct Case {
        std::string name;
        GateClient* client;
        int transport;
        bool passed;
    };
    const Case cases[] = {
        {.name = "still paired", .client = q.get(), .transport = q_transport, .passed = true},
        {.name = "unpaired", .client = p.get(), .transport = p_transport, .passed = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.client->send(later));
        EXPECT_EQ(read_exactly(c.transport, later.size(), c.passed ? kEventLimit : kStillWaiting) ==
                      later,
                  c.passed);
    }
}

// A new connection from an address where a peer's token stands (its other connection's call runs
// there) opens a call without a token at the address's own rate while the listener's openings are
// spent; once the peer is unpaired, the same connection's next such call waits for the listener's
// like a stranger's, within a few seconds.
TEST(ConnectionAdmission, AStandingAddressOpensAtItsOwnRateUntilItsPartyIsGone) {
    std::atomic<bool> p_paired = true;
    GateSettings settings{
        .tokens = [&](std::string_view token) -> std::optional<TokenOwner> {
            if (token != "good-p" || !p_paired) {
                return std::nullopt;
            }
            return TokenOwner{.subject = "peer:p", .left = std::nullopt};
        },
        .parties = [&](std::string_view subject) { return subject == "peer:p" && p_paired; }};
    settings.frames.listener_open_burst = 1;
    settings.frames.listener_opens_per_second = 0;
    GateRig rig(nullptr, settings);
    int transport = -1;
    // Its call stays under way, so the peer stands at its address.
    auto calling = handed_over(rig, "127.0.0.2", request_headers(1, "good-p", true), transport);
    auto stranger = handed_over(rig, "127.0.0.9", request_headers(1, "", true), transport);
    std::this_thread::sleep_for(1500ms);
    int fresh_transport = -1;
    auto fresh = handed_over(rig, "127.0.0.2", "", fresh_transport);
    const std::vector<std::pair<std::string, bool>> calls = {{request_headers(1, "", true), true},
                                                             {request_headers(3, "", true), false}};
    for (const auto& [request, passes] : calls) {
        SCOPED_TRACE(passes ? "standing" : "unpaired");
        if (!passes) {
            p_paired = false;
            std::this_thread::sleep_for(2500ms);
        }
        ASSERT_TRUE(fresh->send(request));
        EXPECT_EQ(read_exactly(fresh_transport, request.size(),
                               passes ? kEventLimit : kStillWaiting) == request,
                  passes);
    }
}

// A stranger at a workstation's address opening new connections, each asking several calls
// without a token at once, spends that address's openings, its new connections' first calls
// charged to the address like any: they start at the address's rate, and the workstation's new
// channel there signs in by turns before the stranger's connections served lately.
TEST(ConnectionAdmission, AStrangersNewConnectionsAtAWorkstationsAddressLeaveItsSignIn) {
    GateSettings settings{.tokens = tokens()};
    settings.frames.open_burst = 2;
    settings.frames.opens_per_second = 10;
    GateRig rig(nullptr, settings);
    int transport = -1;
    auto workstation = handed_over(rig, "127.0.0.2", request_headers(1, "good-w", true), transport);
    ASSERT_TRUE(write_all(transport, kAnswer));
    EXPECT_EQ(workstation->read(kAnswer.size(), kEventLimit), kAnswer);
    // The stranger's connections, each asking four calls at once: the address's openings go,
    // its first calls among them, and the rest wait their turns.
    std::vector<std::unique_ptr<GateClient>> stranger;
    for (int i = 0; i < 3; ++i) {
        stranger.push_back(client_from(rig, "127.0.0.2",
                                       request_headers(1, "", true) + request_headers(3, "", true) +
                                           request_headers(5, "", true) +
                                           request_headers(7, "", true)));
        const int handed = rig.transport().next(kEventLimit);
        ASSERT_GE(handed, 0);
        const auto first = std::string(kPreface) + request_headers(1, "", true);
        ASSERT_EQ(read_exactly(handed, first.size(), kEventLimit), first);
    }
    // The workstation's new channel signs in, its call passed on as it came.
    const auto sign_in = request_headers(1, "", true);
    auto fresh = client_from(rig, "127.0.0.2", sign_in);
    const int handed = rig.transport().next(kEventLimit);
    ASSERT_GE(handed, 0);
    EXPECT_EQ(read_exactly(handed, kPreface.size() + sign_in.size(), kEventLimit),
              std::string(kPreface) + sign_in);
}

// Past the rate, openings go by turns: the address let in least lately first, so one connection
// of an address that came last goes in before the second of an address that came first.
TEST(ConnectionAdmission, WaitingConnectionsAreLetInByTurns) {
    GateSettings settings;
    settings.rates.listener_burst = 1;
    settings.rates.listener_per_second = 4;
    GateRig rig(nullptr, settings);
    int transport = -1;
    auto a0 = handed_over(rig, "127.0.0.2", "", transport);
    std::vector<std::unique_ptr<GateClient>> a;
    for (int i = 0; i < 3; ++i) {
        a.push_back(client_from(rig, "127.0.0.2"));
    }
    auto b = client_from(rig, "127.0.0.3");
    for (auto* next : {a[0].get(), b.get(), a[1].get(), a[2].get()}) {
        const int handed = rig.transport().next(kEventLimit);
        ASSERT_GE(handed, 0);
        ASSERT_TRUE(write_all(handed, kSettings));
        EXPECT_EQ(next->read(kSettings.size(), kEventLimit), kSettings);
    }
}

// While a connection waits for its turn, strangers' newer ones wait behind it rather than take an
// opening the moment it comes back: however many come after it, it goes in first.
TEST(ConnectionAdmission, NewConnectionsWaitBehindOneWaitingForItsTurn) {
    GateSettings settings;
    settings.rates.listener_burst = 1;
    settings.rates.listener_per_second = 2;
    GateRig rig(nullptr, settings);
    int transport = -1;
    auto first = handed_over(rig, "127.0.0.2", "", transport);
    auto waiting = client_from(rig, "127.0.0.3");
    ASSERT_EQ(waiting->read(kSettings.size(), kEventLimit), kSettings);
    std::vector<std::unique_ptr<GateClient>> strangers;
    for (int i = 0; i < 2'000 && rig.transport().handed() < 2; ++i) {
        strangers.push_back(std::make_unique<GateClient>(rig.port(), false, "127.0.0.4"));
        strangers.back()->read(kSettings.size(), kStillWaiting);
    }
    const int second = rig.transport().next(kEventLimit);
    ASSERT_GE(second, 0);
    EXPECT_EQ(read_exactly(second, kPreface.size(), kEventLimit), kPreface);
}

// What waits is bounded: past the bound of all, the address holding the most gives way, its
// stranger (its first request read) first, then its newest; the others keep their places.
TEST(ConnectionAdmission, WaitingConnectionsGiveWayHeaviestAndStrangersFirst) {
    GateSettings settings{.turns = {.in_all = 3}};
    settings.rates.listener_burst = 0;
    settings.rates.listener_per_second = 0;
    GateRig rig(nullptr, settings);
    GateClient silent(rig.port(), false, "127.0.0.2");
    auto stranger = client_from(rig, "127.0.0.2", request_headers(1, ""));
    // Once the gate has read the stranger's request, which a newcomer would otherwise race.
    ASSERT_FALSE(stranger->closed_within(kStillWaiting));
    GateClient newcomer(rig.port(), false, "127.0.0.2");
    ASSERT_FALSE(newcomer.closed_within(kStillWaiting));
    GateClient other(rig.port(), false, "127.0.0.3");
    EXPECT_TRUE(stranger->closed_within(kEventLimit));
    GateClient third(rig.port(), false, "127.0.0.4");
    EXPECT_TRUE(newcomer.closed_within(kEventLimit));
    for (auto* kept : {&silent, &other, &third}) {
        EXPECT_FALSE(kept->closed_within(100ms));
    }
    EXPECT_EQ(rig.transport().handed(), 0u);
}

// The processor time the gate's thread has used so far.
std::chrono::milliseconds gate_thread_time() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "h2-gate") {
            continue;
        }
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // Past the name in parentheses: state is field 3, utime and stime fields 14 and 15.
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        long ticks = 0;
        for (int at = 3; at <= 15 && fields >> field; ++at) {
            if (at >= 14) {
                ticks += std::stol(field);
            }
        }
        return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
    }
    ADD_FAILURE() << "no thread h2-gate";
    return {};
}

// Over TLS a connection waiting in the line is watched for its client's going only: a flood's
// hellos waiting there wake nobody until their turns, and a client that has left is dropped.
TEST(ConnectionAdmission, ConnectionsWaitingInTheLineCostTheGateNothingUntilTheirTurns) {
    GateSettings settings;
    settings.rates.listener_burst = 0;
    settings.rates.listener_per_second = 0;
    GateRig rig(test_tls_context(), settings);
    std::vector<std::unique_ptr<GateClient>> waiting;
    for (int i = 0; i < 64; ++i) {
        waiting.push_back(std::make_unique<GateClient>(rig.port(), false, "127.0.0.2"));
        ASSERT_TRUE(waiting.back()->send("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"));
    }
    std::this_thread::sleep_for(100ms);
    // Half of them leave.
    waiting.resize(32);
    const auto before = gate_thread_time();
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(gate_thread_time() - before, 100ms);
    for (const auto& client : waiting) {
        EXPECT_FALSE(client->closed_within(10ms));
    }
    EXPECT_EQ(rig.transport().handed(), 0u);
}

// Every new connection spends its address's share of the line, a handshake cut off before its end
// as well: a client resetting its handshakes waits behind another address within its share, no
// TLS work done for it meanwhile, and is let in by the line's rate once nobody else waits.
TEST(ConnectionAdmission, AHandshakeCutOffCountsAgainstTheRate) {
    GateSettings settings;
    settings.rates.any_burst = 2;
    settings.rates.any_per_second = 0;
    settings.rates.listener_burst = 2;
    settings.rates.listener_per_second = 2;
    GateRig rig(test_tls_context(), settings);
    for (int i = 0; i < 2; ++i) {
        GateClient cut_off(rig.port(), false, "127.0.0.2");
        ASSERT_TRUE(cut_off.send("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"));
    }
    GateClient waits(rig.port(), true, "127.0.0.2");
    GateClient other(rig.port(), true, "127.0.0.3");
    const auto done_at = [](GateClient& client) {
        return std::async(std::launch::async, [&client] {
            EXPECT_TRUE(client.handshake());
            return std::chrono::steady_clock::now();
        });
    };
    auto waits_done = done_at(waits);
    auto other_done = done_at(other);
    EXPECT_LT(other_done.get(), waits_done.get());
    for (int handed = 0; handed < 2; ++handed) {
        EXPECT_GE(rig.transport().next(kEventLimit), 0);
    }
}

}  // namespace
}  // namespace velmarin::server
