#include "server/front_door/http2_gate.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "gate_rig.hpp"
#include "raw_h2.hpp"
#include "testing/support/wait.hpp"

namespace velmarin::server {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using velmarin::testing::kEventLimit;

// Sends `bytes` on the non-blocking `fd` until all have gone or the other side has taken nothing
// for a while; how many went.
std::size_t send_until_held(int fd, std::string_view bytes) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += std::size_t(n);
            continue;
        }
        pollfd writable{.fd = fd, .events = POLLOUT, .revents = 0};
        if (::poll(&writable, 1, 500) == 0) {
            break;
        }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return sent;
}

// Whichever side sends more than the other takes is held back, by the sockets and a bounded
// buffer in the gate, and nothing is lost or reordered once the other side reads again.
TEST(Http2Gate, HoldsBackEitherSideWhileTheOtherReadsNothingAndLosesNothing) {
    GateRig rig;
    GateClient client(rig.port(), false);
    const auto opened = std::string(kPreface) + open_request();
    ASSERT_TRUE(client.send(opened));
    const int transport = rig.transport().next(kEventLimit);
    ASSERT_GE(transport, 0);
    ASSERT_EQ(read_exactly(transport, opened.size(), kEventLimit), opened);

    // 64 MiB each way, far beyond what the sockets and the gate hold.
    const auto frames = data_frames(4096);
    const auto sent = send_until_held(client.fd(), frames);
    EXPECT_LT(sent, frames.size());
    const auto expected = frames.substr(0, sent);
    EXPECT_TRUE(read_exactly(transport, expected.size(), kEventLimit) == expected);

    const auto answered = send_until_held(transport, frames);
    EXPECT_LT(answered, frames.size());
    EXPECT_TRUE(client.read(answered, kEventLimit) == frames.substr(0, answered));

    // And both go on as before.
    ASSERT_TRUE(client.send(data_frame(5, 'z')));
    EXPECT_EQ(read_exactly(transport, 14, kEventLimit), data_frame(5, 'z'));
    ASSERT_TRUE(write_all(transport, "answer"));
    EXPECT_EQ(client.read(6, kEventLimit), "answer");
}

// A stream past its client's allowance waits for the next token, and the connection is read no
// further meanwhile: what follows its HEADERS reaches the transport, in order and whole, once
// it is let through.
TEST(Http2Gate, AStreamWaitingForItsTurnHoldsBackWhatFollowsAndLosesNothing) {
    GateRig rig(
        nullptr,
        GateSettings{.frames = {.open_burst = 1, .opens_per_second = 1, .new_channel_calls = 0}});
    GateClient client(rig.port(), false);
    const auto first = frame(0x1, 0x4, 1, 20, 'a');
    const auto waiting = frame(0x1, 0x4, 3, 20, 'b');
    const auto data = frame(0x0, 0x0, 1, 100, 'c');
    const auto last = frame(0x1, 0x4, 5, 20, 'd');
    ASSERT_TRUE(client.send(std::string(kPreface) + first + waiting + data + last));
    const int transport = rig.transport().next(kEventLimit);
    ASSERT_GE(transport, 0);

    // Up to the waiting stream's HEADERS at once, then nothing until its turn.
    const auto at_once = std::string(kPreface) + first;
    EXPECT_EQ(read_exactly(transport, at_once.size(), kEventLimit), at_once);
    EXPECT_EQ(read_exactly(transport, 1, 300ms), "");
    const auto rest = waiting + data + last;
    EXPECT_EQ(read_exactly(transport, rest.size(), kEventLimit), rest);
    EXPECT_FALSE(client.closed_within(100ms));
}

// At a stop the transport stops reading its connections but still writes the answers of the
// calls under way: a write towards it that fails is not the end of the connection.
TEST(Http2Gate, ATransportThatStopsReadingStillAnswersItsClient) {
    GateRig rig;
    GateClient client(rig.port(), false);
    ASSERT_TRUE(client.send(kPreface));
    const int transport = rig.transport().next(kEventLimit);
    ASSERT_GE(transport, 0);
    ASSERT_EQ(read_exactly(transport, kPreface.size(), kEventLimit), kPreface);

    ::shutdown(transport, SHUT_RD);
    ASSERT_TRUE(client.send(data_frame(100, 'q')));
    // The gate's write towards the transport fails now; the connection must stay.
    EXPECT_FALSE(client.closed_within(500ms));

    ASSERT_TRUE(write_all(transport, "the last answer"));
    ::close(transport);
    EXPECT_EQ(client.read(15, kEventLimit), "the last answer");
    EXPECT_TRUE(client.closed_within(kEventLimit));
}

class Http2GateEnd : public ::testing::TestWithParam<bool> {};

// The transport closes with much of its output still in the gate: the client gets every byte,
// then TLS close_notify (over TLS) and the end of the stream, never a reset in their place.
TEST_P(Http2GateEnd, TheClientGetsEverythingThenTheEnd) {
    const bool tls = GetParam();
    GateRig rig(tls ? test_tls_context() : nullptr);
    GateClient client(rig.port(), tls);
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(client.send(kPreface));
    const int transport = rig.transport().next(kEventLimit);
    ASSERT_GE(transport, 0);

    const auto answer = data_frames(256);
    std::thread server([&] {
        write_all(transport, answer);
        ::close(transport);
    });
    // The client reads only once the transport has had time to write what the sockets hold.
    std::this_thread::sleep_for(200ms);
    const auto got = client.read(answer.size(), kEventLimit);
    server.join();
    EXPECT_EQ(got.size(), answer.size());
    EXPECT_TRUE(got == answer);
    EXPECT_TRUE(client.closed_within(kEventLimit));
    EXPECT_EQ(client.got_close_notify(), tls);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, Http2GateEnd, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// One client sends without pause, and its transport takes everything as fast as it comes; another
// client's exchanges go on meanwhile.
TEST(Http2Gate, AClientSendingWithoutPauseLeavesOthersTheirTurn) {
    GateRig rig;
    GateClient greedy(rig.port(), false);
    ASSERT_TRUE(greedy.send(std::string(kPreface) + open_request()));
    const int greedy_transport = rig.transport().next(kEventLimit);
    ASSERT_GE(greedy_transport, 0);
    GateClient other(rig.port(), false);
    ASSERT_TRUE(other.send(kPreface));
    const int other_transport = rig.transport().next(kEventLimit);
    ASSERT_GE(other_transport, 0);
    ASSERT_EQ(read_exactly(other_transport, kPreface.size(), kEventLimit), kPreface);

    std::atomic<bool> sending{true};
    std::atomic<bool> draining{true};
    std::atomic<std::uint64_t> drained{0};
    std::thread sender([&] {
        const auto burst = data_frames(64);
        while (sending && greedy.send(burst)) {
        }
    });
    std::thread drain([&] {
        char buffer[64 * 1024];
        while (draining) {
            pollfd readable{.fd = greedy_transport, .events = POLLIN, .revents = 0};
            if (::poll(&readable, 1, 100) > 0) {
                const auto got = ::recv(greedy_transport, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    return;
                }
                drained += std::uint64_t(got);
            }
        }
    });
    ASSERT_TRUE(velmarin::testing::wait_until([&] { return drained > 4 * 1024 * 1024; }));

    const auto drained_before = drained.load();
    for (int exchange = 0; exchange < 20; ++exchange) {
        ASSERT_TRUE(other.send(data_frame(10, 'p')));
        ASSERT_EQ(read_exactly(other_transport, 19, kEventLimit), data_frame(10, 'p'))
            << "exchange " << exchange;
        ASSERT_TRUE(write_all(other_transport, "pong"));
        ASSERT_EQ(other.read(4, kEventLimit), "pong") << "exchange " << exchange;
    }
    const auto moved_meanwhile = drained.load() - drained_before;
    sending = false;
    sender.join();
    draining = false;
    drain.join();
    // Each exchange waited a few of the flood's turns, not for the flood to pause: a gate that
    // serves one connection as long as it moves bytes let about 10 GiB through meanwhile, one
    // that takes turns a few MiB.
    EXPECT_LT(moved_meanwhile, 1024u * 1024 * 1024);
}

// The transport writes a long answer to two clients: one that reads none of it is ended once its
// socket has taken nothing for the stall limit, as one whose window holds an answer back is; one
// that reads a little at a time all along is not.
TEST(Http2Gate, EndsAConnectionWhoseClientReadsNoneOfItsAnswer) {
    GateRig rig(nullptr, GateSettings{.frames = {.stall_limit = 2s}});
    GateClient deaf(rig.port(), false, "127.0.0.2");
    ASSERT_TRUE(deaf.send(kPreface));
    const int deaf_transport = rig.transport().next(kEventLimit);
    ASSERT_GE(deaf_transport, 0);
    GateClient slow(rig.port(), false, "127.0.0.3");
    ASSERT_TRUE(slow.send(kPreface));
    const int slow_transport = rig.transport().next(kEventLimit);
    ASSERT_GE(slow_transport, 0);

    // 32 MiB, far beyond what the sockets and the gate hold: each write goes on until the gate
    // ends the connection.
    const auto answer = data_frames(2048);
    const auto write_answer = [&answer](int transport) {
        return std::async(std::launch::async,
                          [&answer, transport] { return write_all(transport, answer); });
    };
    auto to_deaf = write_answer(deaf_transport);
    auto to_slow = write_answer(slow_transport);
    // The slow client reads on for twice the stall limit, and until the deaf one is ended (its
    // socket's buffers may go on taking bytes for a while): it must not stop reading meanwhile.
    std::size_t taken = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto deaf_ended = [&] { return to_deaf.wait_for(0s) == std::future_status::ready; };
    while (std::chrono::steady_clock::now() < start + 2 * 2s ||
           (!deaf_ended() && std::chrono::steady_clock::now() < start + kEventLimit)) {
        taken += slow.read(128 * 1024, kEventLimit).size();
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(deaf_ended());
    EXPECT_FALSE(to_deaf.get()) << "the deaf client's connection was not ended";
    EXPECT_TRUE(deaf.closed_within(kEventLimit));
    EXPECT_EQ(to_slow.wait_for(0s), std::future_status::timeout)
        << "the slow client's connection was ended after " << taken << " bytes";
    // Its writer is stopped by hand.
    ::shutdown(slow_transport, SHUT_RDWR);
    EXPECT_FALSE(to_slow.get());
}

// A client that does not finish its TLS handshake in time is dropped, and never reaches the
// transport; one that finishes is handed over.
TEST(Http2Gate, DropsAHandshakeThatDoesNotFinishInTime) {
    GateRig rig(test_tls_context(), GateSettings{.times = {.handshake = 300ms}});
    GateClient half(rig.port(), false);
    // The first bytes of a ClientHello, and no more.
    ASSERT_TRUE(half.send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)));
    GateClient whole(rig.port(), true);
    ASSERT_TRUE(whole.handshake());
    EXPECT_GE(rig.transport().next(kEventLimit), 0);
    EXPECT_TRUE(half.closed_within(kEventLimit));
    EXPECT_EQ(rig.transport().handed(), 1u);
}

// A connection whose TLS handshake is under way, away from the gate's thread, is still the gate's
// to close: a newcomer from a network holding less takes its place, and the gate's stop ends it.
// Neither ever reaches the transport.
TEST(Http2Gate, ClosesAConnectionWhoseHandshakeIsUnderWay) {
    auto rig = std::make_unique<GateRig>(
        test_tls_context(), GateSettings{.connections = {.in_all = 2}, .times = {.progress = 0ms}});
    const std::string begun("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    GateClient first(rig->port(), false, "127.0.0.2");
    ASSERT_TRUE(first.send(begun));
    GateClient second(rig->port(), false, "127.0.0.2");
    ASSERT_TRUE(second.send(begun));
    GateClient newcomer(rig->port(), true, "127.0.0.3");
    ASSERT_TRUE(newcomer.handshake());
    EXPECT_GE(rig->transport().next(kEventLimit), 0);
    EXPECT_TRUE(first.closed_within(kEventLimit));
    EXPECT_FALSE(second.closed_within(100ms));
    EXPECT_EQ(rig->transport().handed(), 1u);
    rig.reset();
    EXPECT_TRUE(second.closed_within(kEventLimit));
}

// A request's HEADERS on stream 1: the client opens a stream, and the connection is in use.
std::string headers_frame() {
    return std::string{0, 0, 1, 1, 4, 0, 0, 0, 1} + "\x82";
}

// A plain client from `from` that has sent the preface, and `also`, and whose bytes the transport
// has had; its end of the pair in `transport`.
std::unique_ptr<GateClient> handed_over(GateRig& rig, const std::string& from,
                                        std::string_view also, int& transport) {
    auto client = std::make_unique<GateClient>(rig.port(), false, from);
    EXPECT_TRUE(client->send(std::string(kPreface) + std::string(also)));
    transport = rig.transport().next(kEventLimit);
    EXPECT_GE(transport, 0);
    EXPECT_EQ(read_exactly(transport, kPreface.size() + also.size(), kEventLimit).size(),
              kPreface.size() + also.size());
    return client;
}

// A network alone uses the listener's room; past the listener's bound a newcomer takes the place
// of a connection of the network holding the most, one the server waits on before one in use. The
// count is made as connections come, before the transport sees them.
TEST(Http2Gate, BoundsTheConnectionsOfAll) {
    GateRig rig(nullptr, GateSettings{.connections = {.in_all = 3}, .times = {.progress = 0ms}});
    int transport = -1;
    auto a1 = handed_over(rig, "127.0.0.2", headers_frame(), transport);
    auto a2 = handed_over(rig, "127.0.0.2", headers_frame(), transport);
    auto a3 = handed_over(rig, "127.0.0.2", "", transport);
    // The listener is full of one network: its channel that has not called yet goes first.
    auto b1 = handed_over(rig, "127.0.0.3", "", transport);
    EXPECT_TRUE(a3->closed_within(kEventLimit));
    // The network holding two gives way, its oldest call.
    auto c1 = handed_over(rig, "127.0.0.4", "", transport);
    EXPECT_TRUE(a1->closed_within(kEventLimit));
    // Each network holds one now: a newcomer takes its own network's place, its idle connection
    // first, then the one in use.
    auto c2 = handed_over(rig, "127.0.0.4", headers_frame(), transport);
    EXPECT_TRUE(c1->closed_within(kEventLimit));
    auto c3 = handed_over(rig, "127.0.0.4", "", transport);
    EXPECT_TRUE(c2->closed_within(kEventLimit));
    EXPECT_EQ(rig.transport().handed(), 7u);
    for (auto* kept : {a2.get(), b1.get(), c3.get()}) {
        EXPECT_FALSE(kept->closed_within(100ms));
    }
}

// A stranger holding streams open on many connections gives way to a workstation: its channels,
// a new one before its first call included, stay while newcomers take the stranger's places.
TEST(Http2Gate, AStrangerHoldingConnectionsGivesWayToAWorkstation) {
    GateSettings settings{.connections = {.in_all = 4}, .times = {.progress = 0ms}};
    settings.tokens = [](std::string_view token) -> std::optional<TokenOwner> {
        if (token == "good-w") {
            return TokenOwner{.subject = "device:w", .left = std::nullopt};
        }
        return std::nullopt;
    };
    GateRig rig(nullptr, settings);
    int transport = -1;
    std::vector<std::unique_ptr<GateClient>> stranger;
    for (int i = 0; i < 4; ++i) {
        stranger.push_back(handed_over(rig, "127.0.0.2", headers_frame(), transport));
    }
    auto channel = handed_over(rig, "127.0.0.3", request_headers(1, "good-w"), transport);
    EXPECT_TRUE(stranger[0]->closed_within(kEventLimit));
    // Its second channel, before any call, and a newcomer from elsewhere.
    auto second = handed_over(rig, "127.0.0.3", "", transport);
    EXPECT_TRUE(stranger[1]->closed_within(kEventLimit));
    auto newcomer = handed_over(rig, "127.0.0.4", "", transport);
    EXPECT_TRUE(stranger[2]->closed_within(kEventLimit));
    // The stranger holds no more than anybody now: its newcomer takes the place of its own
    // connection, in use, and never a workstation's.
    auto again = handed_over(rig, "127.0.0.2", "", transport);
    EXPECT_TRUE(stranger[3]->closed_within(kEventLimit));
    for (auto* kept : {again.get(), channel.get(), second.get(), newcomer.get()}) {
        EXPECT_FALSE(kept->closed_within(100ms));
    }
}

// A displaced connection is told so by a GOAWAY (NO_ERROR, last stream 0) after the transport's
// last whole frame, then closed: where the transport has said nothing yet, after SETTINGS of the
// gate's own (HTTP/2 wants them first); where part of a frame of the transport's went out already,
// without a word, as nothing can follow it.
TEST(Http2Gate, TellsADisplacedClientToGoAwayBetweenTheTransportsFrames) {
    GateRig rig(nullptr, GateSettings{.connections = {.in_all = 3}, .times = {.progress = 0ms}});
    const auto settings = frame(0x4, 0, 0, 0);
    const auto half_ping = frame(0x6, 0, 0, 8).substr(0, 13);
    const auto goaway = frame(0x7, 0, 0, 8);
    struct Case {
        std::string name;
        std::string spoken;
        std::string told;
    };
    const Case cases[] = {
        {.name = "settings", .spoken = settings, .told = goaway},
        {.name = "half a frame", .spoken = settings + half_ping, .told = ""},
        {.name = "nothing", .spoken = "", .told = settings + goaway},
    };
    std::vector<std::unique_ptr<GateClient>> clients;
    for (const auto& c : cases) {
        int transport = -1;
        clients.push_back(handed_over(rig, "127.0.0.2", "", transport));
        ASSERT_TRUE(write_all(transport, c.spoken));
        ASSERT_EQ(clients.back()->read(c.spoken.size(), kEventLimit), c.spoken);
    }
    // Each newcomer of the client calls at once, and takes the place of its connection unused
    // the longest.
    std::vector<std::unique_ptr<GateClient>> newcomers;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        int transport = -1;
        newcomers.push_back(handed_over(rig, "127.0.0.2", headers_frame(), transport));
        EXPECT_EQ(clients[i]->read(1024, kEventLimit), cases[i].told);
        EXPECT_TRUE(clients[i]->closed_within(kEventLimit));
    }
}

// A connection whose client never opens a stream is closed after a while; one in use stays.
TEST(Http2Gate, ClosesAConnectionThatOpensNoStream) {
    GateRig rig(nullptr, GateSettings{.times = {.unused = 500ms}});
    int transport = -1;
    auto used = handed_over(rig, "127.0.0.1", headers_frame(), transport);
    auto unused = handed_over(rig, "127.0.0.1", "", transport);
    EXPECT_TRUE(unused->closed_within(kEventLimit));
    EXPECT_FALSE(used->closed_within(1500ms));
}

// gRPC's transport speaks HTTP/2 alone: a TLS client must have agreed on "h2" by ALPN, and one
// that offered no ALPN at all (where the TLS library asks the listener nothing) is closed too.
TEST(Http2Gate, LetsThroughOnlyTlsClientsThatAgreedOnH2) {
    struct Case {
        std::string alpn;
        bool handshake;
        bool handed_over;
    };
    const Case cases[] = {
        {.alpn = "h2", .handshake = true, .handed_over = true},
        {.alpn = "", .handshake = true, .handed_over = false},
        {.alpn = "http/1.1", .handshake = false, .handed_over = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("ALPN \"" + c.alpn + "\"");
        GateRig rig(test_tls_context());
        GateClient client(rig.port(), true, "127.0.0.1", c.alpn);
        ASSERT_EQ(client.handshake(), c.handshake);
        if (c.handed_over) {
            EXPECT_GE(rig.transport().next(kEventLimit), 0);
            EXPECT_FALSE(client.closed_within(200ms));
        } else {
            EXPECT_TRUE(client.closed_within(kEventLimit));
            EXPECT_EQ(rig.transport().handed(), 0u);
        }
    }
}

// A connection that breaks the protocol is told why with a GOAWAY before it is closed, and its
// client's share of new connections is lowered for a while: its next ones wait in the line, no TLS
// or transport work done for them, while another client's within its share go first; alone in the
// line again, they are served at the line's rate, none closed.
TEST(Http2Gate, SaysWhyItClosesAConnectionAndLowersItsClientsShare) {
    GateSettings gate;
    // 2 new connections after a fault; the line's rate 20 a second after the broken one and two.
    gate.rates.burst = 2;
    gate.rates.per_second = 0;
    gate.rates.listener_burst = 3;
    gate.rates.listener_per_second = 20;
    GateRig rig(nullptr, gate);
    int transport = -1;
    auto broken = handed_over(rig, "127.0.0.2", "", transport);
    const auto settings = frame(0x4, 0, 0, 0);
    ASSERT_TRUE(write_all(transport, settings));
    ASSERT_EQ(broken->read(settings.size(), kEventLimit), settings);
    // HEADERS on stream 2, which only a server may open.
    ASSERT_TRUE(broken->send(std::string{0, 0, 1, 1, 4, 0, 0, 0, 2} + "\x82"));
    const std::string_view why = "frames no client sends where it sent them";
    const auto told = broken->read(9 + 8 + why.size(), kEventLimit);
    ASSERT_EQ(told.size(), 9 + 8 + why.size());
    EXPECT_EQ(told.substr(3, 1), "\x07");
    EXPECT_EQ(told.substr(9, 8), std::string({0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(told.substr(17), why);
    EXPECT_TRUE(broken->closed_within(kEventLimit));

    std::vector<std::unique_ptr<GateClient>> again;
    for (int i = 0; i < 20; ++i) {
        again.push_back(std::make_unique<GateClient>(rig.port(), false, "127.0.0.2"));
        ASSERT_TRUE(again.back()->send(kPreface));
    }
    // Another client's connections, each known by a PING after its preface.
    const auto ping = frame(0x6, 0, 0, 8);
    std::vector<std::unique_ptr<GateClient>> other;
    for (int i = 0; i < 10; ++i) {
        other.push_back(std::make_unique<GateClient>(rig.port(), false, "127.0.0.3"));
        ASSERT_TRUE(other.back()->send(std::string(kPreface) + ping));
    }
    // Who was handed over, in order: the other client's, or the faulty one's.
    std::string order;
    for (std::size_t n = 0; n < again.size() + other.size(); ++n) {
        const int handed = rig.transport().next(kEventLimit);
        ASSERT_GE(handed, 0);
        const bool theirs = read_exactly(handed, kPreface.size() + ping.size(), 50ms).size() ==
                            kPreface.size() + ping.size();
        order += theirs ? 'o' : 'f';
    }
    // Its 2 after the fault, perhaps one more by the line's rate before the other's came, then
    // every one of the other's before the rest of its own.
    const auto last_other = order.rfind('o');
    EXPECT_LE(std::count(order.begin(), order.begin() + std::ptrdiff_t(last_other), 'f'), 3)
        << order;
    for (auto& client : again) {
        EXPECT_FALSE(client->closed_within(5ms));
    }
}

// A client closed for a fault reads why, even one that writes before it reads: the gate drops
// what it still sends while its last bytes wait to go out, so its writes end and it comes to read
// them, the GOAWAY with its reason and then the end, never a reset in their place.
TEST(Http2Gate, AClientClosedForAFaultReadsWhyWhileItStillSends) {
    // Time enough to end, however slow the machine: a client held at the gate would be reset only
    // then.
    GateRig rig(nullptr, GateSettings{.times = {.ending = 10s}});
    int transport = -1;
    auto client = handed_over(rig, "127.0.0.2", "", transport);
    // Answers the client has not read yet: its socket and the gate's buffer hold what they take.
    const auto settings = frame(0x4, 0, 0, 0);
    ASSERT_TRUE(write_all(transport, settings));
    const auto answered = send_until_held(transport, data_frames(1024));
    ASSERT_GT(answered, 0u);

    // Pings sent in one go, far past the connection's allowance and far more than the sockets
    // hold: the client's own send buffer is kept small, as the gate's receive buffer stays while
    // it reads nothing.
    const int small = 16 * 1024;
    ASSERT_EQ(::setsockopt(client->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    std::string pings;
    for (int i = 0; i < 120'000; ++i) {
        pings += frame(0x6, 0, 0, 8);
    }
    EXPECT_TRUE(client->send(pings));
    const auto got = read_to_end(client->fd(), kEventLimit);
    const std::string_view why = "pings sent faster than any client sends them";
    const auto goaway = std::string{0, 0, char(8 + why.size()), 0x7, 0, 0, 0, 0, 0} +
                        std::string{0, 0, 0, 0, 0, 0, 0, 0xb} + std::string(why);
    // After the answers the gate had taken from the transport by then, whole frames of them.
    ASSERT_GT(got.size(), settings.size() + goaway.size());
    EXPECT_EQ(got.substr(got.size() - goaway.size()), goaway);
}

// What a client that never stops sending empty frames of an unknown type reads of a connection
// the gate closes: every byte until the end, whether the end was the gate's (not a reset), and
// whether the gate still took what it sent after that end.
struct ReadWhileSending {
    std::string got;
    bool ended = false;
    bool taken_after_end = false;
};

// `once_sending` is called once the client has sent its first frames. Once the end has come, the
// client sends a MiB more before it closes its own end.
ReadWhileSending read_while_sending(GateClient& client,
                                    const std::function<void()>& once_sending = {}) {
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::atomic<std::size_t> sent{0};
    std::thread sender([&] {
        std::string frames;
        for (int i = 0; i < 1'000; ++i) {
            frames += frame(0xfa, 0, 0, 0);
        }
        while (!stop) {
            const auto n = ::send(client.fd(), frames.data(), frames.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                failed = true;
                return;
            }
            sent += std::size_t(n);
        }
    });
    if (once_sending) {
        EXPECT_TRUE(velmarin::testing::wait_until([&] { return sent > 0 || failed; }));
        once_sending();
    }
    ReadWhileSending read;
    char buffer[16 * 1024];
    for (;;) {
        pollfd readable{.fd = client.fd(), .events = POLLIN, .revents = 0};
        if (::poll(&readable, 1, int(std::chrono::milliseconds(kEventLimit).count())) <= 0) {
            break;
        }
        const auto got = ::recv(client.fd(), buffer, sizeof buffer, 0);
        if (got <= 0) {
            read.ended = got == 0;
            break;
        }
        read.got.append(buffer, std::size_t(got));
    }
    const std::size_t at_end = sent;
    EXPECT_TRUE(velmarin::testing::wait_until(
        [&] { return failed || sent >= at_end + (std::size_t(1) << 20); }));
    read.taken_after_end = !failed;
    stop = true;
    sender.join();
    ::shutdown(client.fd(), SHUT_WR);
    return read;
}

// The code and the debug data of the first GOAWAY among `frames`; none when there is none.
std::optional<std::pair<std::uint32_t, std::string>> goaway_in(std::string_view frames) {
    while (frames.size() >= 9) {
        const std::size_t length = std::size_t(std::uint8_t(frames[0])) << 16 |
                                   std::size_t(std::uint8_t(frames[1])) << 8 |
                                   std::uint8_t(frames[2]);
        if (frames.size() < 9 + length) {
            break;
        }
        if (frames[3] == 0x7 && length >= 8) {
            const auto payload = frames.substr(9, length);
            std::uint32_t code = 0;
            for (std::size_t i = 4; i < 8; ++i) {
                code = code << 8 | std::uint8_t(payload[i]);
            }
            return std::pair{code, std::string(payload.substr(8))};
        }
        frames.remove_prefix(9 + length);
    }
    return std::nullopt;
}

// Every connection the gate closes lets its client read why, even a client that never stops
// sending: its write side is shut after the GOAWAY and what the client still sends is dropped
// until it closes its end, so the client reads the GOAWAY and then the end, never a reset that can
// take the GOAWAY with it (a gRPC client that meets the reset first fails its calls). So for a
// connection closed for the frames that open nothing it keeps sending, and for one closed in the
// line of those waiting their turn, and for one displaced by a newcomer.
TEST(Http2Gate, EveryConnectionClosedLetsAClientStillSendingReadWhy) {
    enum class Closed { ForFrames, InLine, Displaced };
    struct Case {
        const char* name;
        Closed closed;
        std::uint32_t code;
        std::string_view why;
    };
    const Case cases[] = {
        {.name = "closed for frames that open nothing",
         .closed = Closed::ForFrames,
         .code = 0xb,
         .why = "frames of no use to the server sent faster than any client sends them"},
        {.name = "turned away in the line",
         .closed = Closed::InLine,
         .code = 0x0,
         .why = "more connections waiting their turn than the server holds"},
        {.name = "displaced by a newcomer", .closed = Closed::Displaced, .code = 0x0, .why = ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In the line: no new connection without waiting its turn, in a line of one.
        // Displaced: one connection in all, given no time to make progress; frames that open
        // nothing never closing it.
        GateSettings settings{.times = {.ending = 10s}, .turns = {.in_all = 1}};
        if (c.closed == Closed::InLine) {
            settings.rates.listener_burst = 0;
            settings.rates.listener_per_second = 0;
        }
        if (c.closed == Closed::Displaced) {
            settings.connections.in_all = 1;
            settings.times.progress = 0ms;
            auto& f = settings.frames;
            for (int* allowance : {&f.control_burst, &f.control_per_second, &f.payer_control_burst,
                                   &f.payer_controls_per_second, &f.net64_control_burst,
                                   &f.net64_controls_per_second, &f.listener_control_burst,
                                   &f.listener_controls_per_second}) {
                *allowance = 1 << 30;
            }
        }
        GateRig rig(nullptr, settings);
        std::unique_ptr<GateClient> client;
        std::future<std::string> transport_read;
        std::unique_ptr<GateClient> newcomer;
        ReadWhileSending read;
        if (c.closed == Closed::InLine) {
            client = std::make_unique<GateClient>(rig.port(), false, "127.0.0.2");
            // Told the server's SETTINGS as it waits.
            ASSERT_EQ(client->read(9, kEventLimit), frame(0x4, 0, 0, 0));
            // Once it sends, a newcomer of another address takes its place.
            read = read_while_sending(*client, [&] {
                newcomer = std::make_unique<GateClient>(rig.port(), false, "127.0.0.3");
            });
        } else {
            int transport = -1;
            client = handed_over(rig, "127.0.0.2", "", transport);
            transport_read = std::async(
                std::launch::async, [transport] { return read_to_end(transport, kEventLimit); });
            read = read_while_sending(*client, [&] {
                if (c.closed == Closed::Displaced) {
                    newcomer = std::make_unique<GateClient>(rig.port(), false, "127.0.0.2");
                }
            });
        }
        EXPECT_TRUE(read.ended);
        EXPECT_TRUE(read.taken_after_end);
        const auto goaway = goaway_in(read.got);
        ASSERT_TRUE(goaway.has_value());
        EXPECT_EQ(goaway->first, c.code);
        EXPECT_EQ(goaway->second, c.why);
    }
}

// Connections ending at once are bounded: past the bound the one ending longest is closed at
// once, however long the ending may last, and the newcomer ends as ever.
TEST(Http2Gate, BoundsTheConnectionsEndingAtOnce) {
    GateRig rig(nullptr, GateSettings{.times = {.ending = 120s, .endings_at_once = 1}});
    // HEADERS on stream 2, which only a server may open: the connection is ended for it.
    const auto broken = std::string{0, 0, 1, 1, 4, 0, 0, 0, 2} + "\x82";
    // Whether the gate still takes what `client` sends after its end, for a moment: it does
    // while the connection ends, and resets it once it has closed it.
    const auto still_ending = [](GateClient& client) {
        for (int i = 0; i < 10; ++i) {
            if (!write_all(client.fd(), "x")) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    };
    int transport = -1;
    auto first = handed_over(rig, "127.0.0.2", "", transport);
    ASSERT_TRUE(first->send(broken));
    ASSERT_TRUE(first->closed_within(kEventLimit));
    EXPECT_TRUE(still_ending(*first));
    auto second = handed_over(rig, "127.0.0.3", "", transport);
    ASSERT_TRUE(second->send(broken));
    ASSERT_TRUE(second->closed_within(kEventLimit));
    EXPECT_TRUE(velmarin::testing::wait_until([&] { return !still_ending(*first); }));
    EXPECT_TRUE(still_ending(*second));
}

// Frames that open nothing spread over many connections of one address, none of them near its
// own allowance, are charged to the address: past the address's allowance its connections are
// closed, and every one closed reads why, a GOAWAY ENHANCE_YOUR_CALM, before its end; over TLS
// through TLS, before the close_notify.
TEST(Http2Gate, FramesThatOpenNothingSpreadOverConnectionsCloseThemAndEachReadsWhy) {
    using velmarin::testing::RawH2;
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "over TLS" : "plain");
        // The address's allowance a tenth of its own, so that a few connections pass it; each
        // connection's own as ever.
        GateRig rig(
            tls ? test_tls_context() : nullptr,
            GateSettings{.frames = {.payer_control_burst = 400, .payer_controls_per_second = 200}});
        constexpr std::size_t kConnections = 16;
        std::vector<std::unique_ptr<RawH2>> flood;
        for (std::size_t i = 0; i < kConnections; ++i) {
            flood.push_back(std::make_unique<RawH2>(rig.port(), tls, "127.0.0.2"));
        }
        // 50 empty frames of an unknown type a second on each, a tenth of a connection's own
        // rate; 4 times the address's on all of them.
        const auto unknown = frame(0xfa, 0, 0, 0);
        std::vector<long> sent(kConnections, 0);
        const auto closed = [&] {
            return std::size_t(
                std::ranges::count_if(flood, [](const auto& c) { return c->closed(); }));
        };
        const auto start = std::chrono::steady_clock::now();
        while (closed() < kConnections / 2 &&
               std::chrono::steady_clock::now() - start < kEventLimit) {
            const long due = (std::chrono::steady_clock::now() - start) / 20ms;
            for (std::size_t i = 0; i < kConnections; ++i) {
                auto& c = *flood[i];
                if (c.closed()) {
                    continue;
                }
                std::string frames;
                for (; sent[i] < due; ++sent[i]) {
                    frames += unknown;
                }
                c.send(frames);
            }
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_GE(closed(), kConnections / 2);
        for (const auto& c : flood) {
            if (c->closed()) {
                EXPECT_EQ(c->goaway_code(), 0xb);
                EXPECT_EQ(c->goaway_reason(),
                          "the most frames that open nothing of any connection while its payer's "
                          "were spent");
            }
        }
    }
}

// A token check that holds the gate's thread, which makes it, while the test looks at what the
// gate has done before it: a token "hold-..." is answered only once the test lets it go, in the
// order they came; any other at once. Each is a workstation's, named by its token.
class HeldChecks {
  public:
    TokenCheck check() {
        return [this](std::string_view token) -> std::optional<TokenOwner> {
            std::unique_lock lock(mutex_);
            if (token.starts_with("hold-")) {
                const auto place = ++held_;
                changed_.notify_all();
                changed_.wait_for(lock, kEventLimit, [&] { return let_go_ >= place; });
            }
            return TokenOwner{.subject = "device:" + std::string(token), .left = std::nullopt};
        };
    }
    // Whether `count` checks have come to be held, within the limit.
    bool held(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kEventLimit, [&] { return held_ >= count; });
    }
    void let_go(std::size_t count) {
        std::lock_guard lock(mutex_);
        let_go_ = std::max(let_go_, count);
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t held_ = 0;
    std::size_t let_go_ = 0;
};

std::size_t waiting_in(int fd) {
    int bytes = 0;
    ::ioctl(fd, FIONREAD, &bytes);
    return std::size_t(bytes);
}

// A party sending large messages on several connections at once has one connection's turn of
// their bytes read in a round, and another party's small call, sent after them all, is read in
// that same round, never behind a turn of each of the party's connections. The gate is held while
// all of them send (its thread checking a token), so that they are all ready in its next round,
// and held again as it checks the small call's token in its turn: what the transport holds of the
// party's connections then is what the gate read of them before it. A party is its workstation
// (whose token stands on its connections, from whatever address), else its address; four
// connections of four parties take a turn each.
TEST(Http2Gate, APartysConnectionsShareOneTurnARoundBesideAnotherPartysCall) {
    constexpr std::size_t kTurn = 64 * 1024;
    struct Case {
        std::string name;
        std::vector<std::string> from;
        std::string token;
        bool one_party;
    };
    const Case cases[] = {
        {.name = "strangers at one address",
         .from = {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.2"},
         .token = "",
         .one_party = true},
        {.name = "one workstation at four addresses",
         .from = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"},
         .token = "good-w",
         .one_party = true},
        {.name = "four parties",
         .from = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"},
         .token = "",
         .one_party = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeldChecks checks;
        GateRig rig(nullptr, GateSettings{.tokens = checks.check()});
        struct LetGo {
            HeldChecks& checks;
            ~LetGo() { checks.let_go(2); }
        } let_go{checks};
        const auto opening = request_headers(1, c.token, false, "/velmarin.v1.Pairing/Pair");
        std::vector<std::unique_ptr<GateClient>> party;
        std::vector<int> party_transports;
        for (const auto& from : c.from) {
            int transport = -1;
            party.push_back(handed_over(rig, from, opening, transport));
            party_transports.push_back(transport);
        }
        int transport = -1;
        auto other = handed_over(rig, "127.0.0.8", "", transport);
        auto holder = handed_over(rig, "127.0.0.9", "", transport);

        ASSERT_TRUE(holder->send(request_headers(1, "hold-1", true)));
        ASSERT_TRUE(checks.held(1));
        // Four DATA frames of 16 KiB on each of the party's connections, as much of them as the
        // sockets take while the gate is held, then the other party's call.
        const auto frames = data_frames(4);
        for (const auto& client : party) {
            EXPECT_GT(
                ::send(client->fd(), frames.data(), frames.size(), MSG_DONTWAIT | MSG_NOSIGNAL),
                ssize_t(kTurn / 2));
        }
        ASSERT_TRUE(other->send(request_headers(1, "hold-2", true)));
        checks.let_go(1);
        ASSERT_TRUE(checks.held(2));

        std::size_t passed = 0;
        for (const auto fd : party_transports) {
            passed += waiting_in(fd);
        }
        if (c.one_party) {
            EXPECT_GT(passed, 0u);
            EXPECT_LE(passed, kTurn);
        } else {
            EXPECT_GT(passed, kTurn);
        }
    }
}

}  // namespace
}  // namespace velmarin::server
