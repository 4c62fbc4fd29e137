#include "server/front_door/frame_check.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <span>

#include <string>
#include <vector>

#include "gate_rig.hpp"

namespace velmarin::server {
namespace {

using Clock = FrameCheck::Clock;
using namespace std::chrono_literals;

using testing::frame;
using testing::kPreface;
using testing::request_headers;

std::string u32(std::uint32_t value) {
    return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}
std::string with_payload(unsigned char type, unsigned char flags, std::uint32_t stream,
                         const std::string& payload) {
    std::string out{char(payload.size() >> 16), char(payload.size() >> 8), char(payload.size()),
                    char(type), char(flags)};
    return out + u32(stream) + payload;
}

// The client's frames.
std::string headers(std::uint32_t stream, std::size_t length = 20, bool end = true) {
    return frame(0x1, end ? 0x4 : 0, stream, length);
}
std::string continuation(std::uint32_t stream, std::size_t length, bool end) {
    return frame(0x9, end ? 0x4 : 0, stream, length);
}
std::string rst(std::uint32_t stream) {
    return frame(0x3, 0, stream, 4, '\0');
}
std::string initial_window(std::uint32_t size) {
    // A few other settings around it, as clients send them.
    return with_payload(0x4, 0, 0,
                        std::string{0, 0x2} + u32(0) + std::string{0, 0x4} + u32(size) +
                            std::string{0, 0x6} + u32(16384));
}
std::string window_update(std::uint32_t stream, std::uint32_t increment) {
    return with_payload(0x8, 0, stream, u32(increment));
}
std::string setting(std::uint16_t id, std::uint32_t value) {
    return with_payload(0x4, 0, 0, std::string{char(id >> 8), char(id)} + u32(value));
}
// Requests on `count` new streams from `first` on, each a HEADERS and its message.
std::string requests(std::uint32_t first, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += headers(first + 2 * std::uint32_t(i)) +
               frame(0x0, 0x1, first + 2 * std::uint32_t(i), 5);
    }
    return out;
}

// A request's HEADERS on `stream` for the method at `path`, its request left open.
std::string call_headers(std::uint32_t stream, std::string_view path) {
    std::string block = "\x83\x86";
    block += '\0';
    block += char(5);
    block += ":path";
    block += char(path.size());
    block += path;
    return with_payload(0x1, 0x4, stream, block);
}

// The server's frames.
std::string answer_head(std::uint32_t stream) {
    return frame(0x1, 0x4, stream, 10);
}
std::string answer_data(std::uint32_t stream, std::size_t length, unsigned char flags = 0) {
    return frame(0x0, flags, stream, length);
}
std::string trailers(std::uint32_t stream) {
    return frame(0x1, 0x5, stream, 10);
}
// Whole answers on `count` streams from `first` on.
std::string answers(std::uint32_t first, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        const auto stream = first + 2 * std::uint32_t(i);
        out += answer_head(stream) + answer_data(stream, 30) + trailers(stream);
    }
    return out;
}
std::string goaway(std::uint32_t last) {
    return with_payload(0x7, 0, 0, u32(last) + u32(0) + "debug");
}

constexpr std::string_view kTooLarge = "a header block beyond the size any client sends";
constexpr std::string_view kBadBlock = "a header block that cannot be decoded";
constexpr std::string_view kOutOfOrder = "frames no client sends where it sent them";
constexpr std::string_view kOpenedTooFast = "streams opened faster than any client opens them";
constexpr std::string_view kResets = "streams reset faster than any client resets them";
constexpr std::string_view kMostResets =
    "the most resets of any client while the server's resets were spent";
constexpr std::string_view kTooSmall = "a flow-control window too small for any answer";
constexpr std::string_view kStalled = "an answer held back by the client's flow-control window";
constexpr std::string_view kClosedStream = "a header block on a stream that is not open";
constexpr std::string_view kPadded =
    "a padded header block, which the server would not read as its client meant";
constexpr std::string_view kUnfinished = "a header block left unfinished";
constexpr std::string_view kPastAnnounced =
    "streams opened past the announced limit again and again";
constexpr std::string_view kEndedRequest = "a header block on a stream whose request has ended";
constexpr std::string_view kRepeatedBlock =
    "a second header block on a stream that does not end its request";
constexpr std::string_view kNoIncrement = "a window update of nothing";
constexpr std::string_view kWindowOverflow = "a window granted beyond the largest there is";
constexpr std::string_view kBadSetting = "a setting no client sends";
constexpr std::string_view kFrameSize = "a frame of a size no client sends";

enum class Side { Client, Server };
struct Step {
    Side side;
    std::string bytes;
};
Step client(std::string bytes) {
    return {.side = Side::Client, .bytes = std::move(bytes)};
}
Step server(std::string bytes) {
    return {.side = Side::Server, .bytes = std::move(bytes)};
}

struct Case {
    std::string name;
    std::vector<Step> steps;
    // Asked of due() this long after the bytes, when they passed.
    std::chrono::seconds later = 0s;
    std::optional<std::string_view> fault;
    std::size_t open = 0;
    // Streams the check refused or reset towards the client.
    std::size_t refused = 0;
};

std::size_t resets_in(std::string_view to_client) {
    std::size_t count = 0;
    std::string_view rest = to_client;
    while (rest.size() >= 9) {
        const auto length = std::size_t(std::uint8_t(rest[0])) << 16 |
                            std::size_t(std::uint8_t(rest[1])) << 8 | std::uint8_t(rest[2]);
        // The server's own resets in these cases carry NO_ERROR.
        count += rest[3] == 0x3 && length == 4 && rest.substr(9, 4) != std::string(4, '\0') ? 1 : 0;
        rest.remove_prefix(std::min(rest.size(), 9 + length));
    }
    return count;
}

// Feeds the steps in `pieces`-byte pieces (0: whole); the first fault of the feeds or of due().
// Feeds the steps in `pieces`-byte pieces (0: whole); the first fault of the feeds or of due().
// Whatever the check passes on to either side is complete frames, in order.
std::optional<std::string_view> run(const Case& c, std::size_t pieces, std::size_t& open,
                                    std::size_t& refused) {
    const auto start = Clock::now();
    auto ledger = std::make_shared<StreamLedger>(FrameLimits{}, TokenCheck{}, start);
    FrameCheck check(ledger, ledger->seat("192.0.2.1", "", start));
    std::string to_transport;
    std::string to_client;
    // The server's SETTINGS come first, before any frame of the gate's own may go to the client.
    std::optional<std::string_view> fault = check.from_client(kPreface, start, to_transport);
    if (!fault) {
        fault = check.from_server(frame(0x4, 0, 0, 0), start, to_client);
    }
    for (const auto& step : c.steps) {
        const std::string_view bytes = step.bytes;
        const auto size = pieces == 0 ? bytes.size() : pieces;
        for (std::size_t at = 0; at < bytes.size() && !fault; at += size) {
            const auto piece = bytes.substr(at, size);
            fault = step.side == Side::Client ? check.from_client(piece, start, to_transport)
                                              : check.from_server(piece, start, to_client);
        }
    }
    if (!fault) {
        fault = check.due(start + c.later, to_transport);
    }
    check.to_client(to_client);
    open = check.open_streams();
    refused = resets_in(to_client);
    // A check that gave a reason holds nothing in the ledger; one that did not holds its streams.
    EXPECT_EQ(std::size_t(ledger->open_free()), open) << c.name;
    return fault;
}

// Each case, its bytes given whole and in pieces of each size: its fault, or the streams it left
// open and refused.
void expect_each(std::span<const Case> cases, std::initializer_list<std::size_t> sizes) {
    for (const auto& c : cases) {
        for (const std::size_t pieces : sizes) {
            std::size_t open = 0;
            std::size_t refused = 0;
            EXPECT_EQ(run(c, pieces, open, refused), c.fault)
                << c.name << ", in pieces of " << pieces;
            if (!c.fault) {
                EXPECT_EQ(open, c.open) << c.name << ", in pieces of " << pieces;
                EXPECT_EQ(refused, c.refused) << c.name << ", in pieces of " << pieces;
            }
        }
    }
}

TEST(FrameCheck, CountsTheStreamsAndWindowsOfOneConnectionBothWays) {
    std::string endless = headers(1, 16384, false);
    for (int i = 0; i < 4; ++i) {
        endless += continuation(1, 16384, false);
    }
    std::string empty_ones = headers(1, 100, false);
    for (int i = 0; i < 20; ++i) {
        empty_ones += continuation(1, 0, false);
    }
    // Resets of 20 of the first 32 streams.
    std::string some_resets;
    for (std::uint32_t i = 0; i < 20; ++i) {
        some_resets += rst(1 + 2 * i);
    }
    // `count` streams from `first` on, each opened and reset by the client.
    const auto resets_from = [](std::uint32_t first, std::uint32_t count) {
        std::string out;
        for (std::uint32_t i = 0; i < count; ++i) {
            out += headers(first + 2 * i) + rst(first + 2 * i);
        }
        return out;
    };
    const auto client_resets = resets_from(1, 101);
    // `rounds` of 30 requests, each round answered by `answer` before the next.
    const auto rounds = [](int count, auto answer) {
        std::vector<Step> steps;
        for (int round = 0; round < count; ++round) {
            const auto first = 1 + 60 * std::uint32_t(round);
            steps.push_back(client(requests(first, 30)));
            std::string answered;
            for (std::uint32_t i = 0; i < 30; ++i) {
                answered += answer(first + 2 * i);
            }
            steps.push_back(server(answered));
        }
        return steps;
    };
    const auto tidy_reset = [](std::uint32_t stream) { return trailers(stream) + rst(stream); };
    const auto answered = [](std::uint32_t stream) { return answers(stream, 1); };
    const auto server_reset = [](std::uint32_t stream) { return rst(stream); };
    // A workstation: a dozen streams it keeps open, whose answers have begun, and short calls.
    std::string held_heads;
    for (std::uint32_t i = 0; i < 12; ++i) {
        held_heads += answer_head(1 + 2 * i) + answer_data(1 + 2 * i, 100);
    }
    std::vector<Step> workstation{client(initial_window(65535) + requests(1, 12)),
                                  server(held_heads)};
    for (std::uint32_t first = 25; first < 25 + 3 * 20; first += 20) {
        workstation.push_back(client(requests(first, 10)));
        workstation.push_back(server(answers(first, 10)));
    }
    const Case cases[] = {
        {.name = "a workstation's streams and short calls",
         .steps = workstation,
         .later = 60s,
         .fault = std::nullopt,
         .open = 12},
        {.name = "large requests, a block split at the frame size",
         .steps = {server(setting(0x5, 1 << 20)),
                   client(headers(1, 16384, false) + continuation(1, 16384, false) +
                          continuation(1, 16384, true) + frame(0x0, 0x1, 1, 70'000) +
                          headers(3, 32768, false) + continuation(3, 32768, true))},
         .fault = std::nullopt,
         .open = 2},
        {.name = "a header block past the limit", .steps = {client(endless)}, .fault = kTooLarge},
        {.name = "empty CONTINUATIONs", .steps = {client(empty_ones)}, .fault = kTooLarge},
        {.name = "as many open streams as a connection may hold",
         .steps = {client(requests(1, 32))},
         .fault = std::nullopt,
         .open = 32},
        {.name = "one open stream more is refused, and the connection stays",
         .steps = {client(requests(1, 33))},
         .fault = std::nullopt,
         .open = 32,
         .refused = 1},
        {.name = "refused streams are no resets of the client's",
         .steps = {client(requests(1, 32) + requests(65, 100) + some_resets)},
         .fault = std::nullopt,
         .open = 12,
         .refused = 100},
        {.name = "streams past the announced limit again and again",
         .steps = {client(requests(1, 32) + requests(65, 101))},
         .fault = kPastAnnounced},
        {.name = "a request without a token that goes quiet is reset on both sides",
         .steps = {client(request_headers(1, "") + frame(0x0, 0, 1, 5) + request_headers(3, "") +
                          requests(5, 1))},
         .later = 5s,
         .fault = std::nullopt,
         .open = 1,
         .refused = 2},
        {.name = "a request still being sent is not reset",
         .steps = {client(request_headers(1, "") + frame(0x0, 0, 1, 5))},
         .later = 4s,
         .fault = std::nullopt,
         .open = 1},
        {.name = "a request without a token is reset 5 s after its start, however it trickles",
         .steps = {client(request_headers(1, "") + frame(0x0, 0, 1, 5) + frame(0x0, 0, 1, 0))},
         .later = 5s,
         .fault = std::nullopt,
         .open = 0,
         .refused = 1},
        {.name = "a pairing exchange has its minute",
         .steps = {client(call_headers(1, "/velmarin.v1.Pairing/Pair"))},
         .later = 59s,
         .fault = std::nullopt,
         .open = 1},
        {.name = "and no more",
         .steps = {client(call_headers(1, "/velmarin.v1.Pairing/Pair") + frame(0x0, 0, 1, 5))},
         .later = 60s,
         .fault = std::nullopt,
         .open = 0,
         .refused = 1},
        {.name = "a reflection stream has a minute after its last message",
         .steps = {client(
             call_headers(1, "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"))},
         .later = 59s,
         .fault = std::nullopt,
         .open = 1},
        {.name = "a block with priority decodes",
         .steps = {client(
             with_payload(0x1, 0x24, 1,
                          std::string{0, 0, 0, 0, 16, char(0x82), char(0x86), char(0x84)}) +
             frame(0x0, 0x1, 1, 5))},
         .fault = std::nullopt,
         .open = 1},
        {.name = "a padded block, which the transport would read otherwise",
         .steps = {client(with_payload(
             0x1, 0x2c, 1,
             std::string{3, 0, 0, 0, 0, 16, char(0x82), char(0x86), char(0x84), 0, 0, 0}))},
         .fault = kPadded},
        {.name = "header blocks again on a finished stream",
         .steps = {client(requests(1, 1)), server(answers(1, 1)), client(headers(1))},
         .fault = kClosedStream},
        {.name = "a header block on a stream never opened below the last",
         .steps = {client(requests(5, 1) + headers(3))},
         .fault = kClosedStream},
        {.name = "a header block on the connection's stream",
         .steps = {client(headers(0))},
         .fault = kOutOfOrder},
        {.name = "a header block on a server's stream",
         .steps = {client(headers(2))},
         .fault = kOutOfOrder},
        {.name = "trailers that crossed the server's end come once",
         .steps = {client(request_headers(1, "")), server(answers(1, 1)),
                   client(frame(0x1, 0x5, 1, 3))},
         .fault = std::nullopt},
        {.name = "and not twice",
         .steps = {client(request_headers(1, "")), server(answers(1, 1)),
                   client(frame(0x1, 0x5, 1, 3) + frame(0x1, 0x5, 1, 3))},
         .fault = kClosedStream},
        {.name = "trailers on a refused stream come once",
         .steps = {client(requests(1, 32) + request_headers(65, "") + frame(0x1, 0x5, 65, 3))},
         .fault = std::nullopt,
         .open = 32,
         .refused = 1},
        {.name = "a header block left unfinished",
         .steps = {client(headers(1, 100, false))},
         .later = 5s,
         .fault = kUnfinished},
        {.name = "a header block unfinished for less",
         .steps = {client(headers(1, 100, false))},
         .later = 4s,
         .fault = std::nullopt},
        {.name = "a header block that does not decode",
         .steps = {client(with_payload(0x1, 0x4, 1, std::string{char(0xbf)}))},
         .fault = kBadBlock},
        {.name = "a CONTINUATION where no block goes on",
         .steps = {client(requests(1, 1) + continuation(1, 3, true))},
         .fault = kOutOfOrder},
        {.name = "streams the server finished leave room",
         .steps = {client(requests(1, 32)), server(answers(1, 32)), client(requests(65, 32))},
         .fault = std::nullopt,
         .open = 32},
        {.name = "trailers of the client do not open a stream",
         .steps = {client(requests(1, 31) + headers(63) + frame(0x1, 0x5, 63, 3))},
         .fault = std::nullopt,
         .open = 32},
        {.name = "trailers in two frames",
         .steps = {client(headers(1) + frame(0x1, 0x1, 1, 3) + continuation(1, 3, true))},
         .fault = std::nullopt,
         .open = 1},
        {.name = "trailers twice",
         .steps = {client(headers(1) + frame(0x1, 0x5, 1, 3) + frame(0x1, 0x5, 1, 3))},
         .fault = kEndedRequest},
        {.name = "a header block after the request ended",
         .steps = {client(requests(1, 1) + headers(1))},
         .fault = kEndedRequest},
        {.name = "a second header block that ends nothing",
         .steps = {client(request_headers(1, "") + headers(1))},
         .fault = kRepeatedBlock},
        {.name = "a window update of nothing, for the connection",
         .steps = {client(window_update(0, 0))},
         .fault = kNoIncrement},
        {.name = "and for a stream",
         .steps = {client(requests(1, 1) + window_update(1, 0))},
         .fault = kNoIncrement},
        {.name = "a window granted beyond the largest",
         .steps = {client(window_update(0, 0x7fff'ffff))},
         .fault = kWindowOverflow},
        {.name = "a setting no client sends",
         .steps = {client(setting(0x2, 2))},
         .fault = kBadSetting},
        {.name = "a frame larger than the server takes",
         .steps = {client(requests(1, 1) + frame(0x0, 0, 1, 16385))},
         .fault = kFrameSize},
        {.name = "a header list larger than the server announced it takes",
         .steps = {server(setting(0x6, 100)), client(request_headers(1, ""))},
         .fault = kTooLarge},
        {.name = "a header list as large as the server takes",
         .steps = {server(setting(0x6, 200)), client(request_headers(1, ""))},
         .fault = std::nullopt,
         .open = 1},
        {.name = "a ping of the wrong size",
         .steps = {client(frame(0x6, 0, 0, 7))},
         .fault = kFrameSize},
        {.name = "a ping on a stream",
         .steps = {client(frame(0x6, 0, 1, 8))},
         .fault = kOutOfOrder},
        {.name = "the client's resets past its allowance",
         .steps = {client(client_resets)},
         .fault = kResets},
        {.name = "the server's resets past the client's allowance",
         .steps = rounds(4, server_reset),
         .fault = kResets},
        {.name = "the server's resets with the client's, past its allowance",
         .steps = {client(requests(1, 30)), server(rst(1) + rst(3)), client(resets_from(61, 99))},
         .fault = kResets},
        {.name = "the server's resets after its END_STREAM tidy up and are not counted",
         .steps = rounds(6, tidy_reset),
         .fault = std::nullopt},
        {.name = "as many streams opened at once as a client may",
         .steps = rounds(6, answered),
         .fault = std::nullopt},
        {.name = "streams opened faster than the allowance",
         .steps = rounds(7, answered),
         .fault = kOpenedTooFast},
        {.name = "after its GOAWAY the server finishes the streams it never started",
         .steps = {client(requests(1, 30)), server(goaway(9)), client(requests(61, 40))},
         .fault = std::nullopt,
         .open = 5},
        {.name = "a graceful GOAWAY names the highest stream first, then the last",
         .steps = {client(requests(1, 10)), server(goaway(0x7fff'ffff)), client(requests(21, 10)),
                   server(goaway(29)), client(requests(41, 5))},
         .fault = std::nullopt,
         .open = 15},
        {.name = "an initial window of nothing",
         .steps = {client(initial_window(0))},
         .fault = kTooSmall},
        {.name = "an initial window just too small",
         .steps = {client(initial_window(1023))},
         .fault = kTooSmall},
        {.name = "the least initial window",
         .steps = {client(initial_window(1024) + requests(1, 1)), server(answer_head(1))},
         .later = 60s,
         .fault = std::nullopt,
         .open = 1},
        {.name = "a connection window used up, its answer waiting",
         .steps = {client(initial_window(1 << 20) + requests(1, 2)),
                   server(answer_head(1) + answer_data(1, 65535)), server(answer_head(3))},
         .later = 5s,
         .fault = kStalled},
        {.name = "a connection window used up, not for long enough",
         .steps = {client(initial_window(1 << 20) + requests(1, 2)),
                   server(answer_head(1) + answer_data(1, 65535))},
         .later = 4s,
         .fault = std::nullopt,
         .open = 2},
        {.name = "a connection window used up and granted again",
         .steps = {client(initial_window(1 << 20) + requests(1, 1)),
                   server(answer_head(1) + answer_data(1, 65535)), client(window_update(0, 65535))},
         .later = 60s,
         .fault = std::nullopt,
         .open = 1},
        {.name = "a connection window used up, no answer under way",
         .steps = {client(initial_window(1 << 20) + requests(1, 2)),
                   server(answer_head(1) + answer_data(1, 65535) + trailers(1))},
         .later = 60s,
         .fault = std::nullopt,
         .open = 1},
        {.name = "padding counts against the window",
         .steps = {client(requests(1, 1)), server(answer_head(1) + answer_data(1, 65000, 0x8))},
         .later = 5s,
         .fault = kStalled},
        {.name = "a stream's window used up",
         .steps = {client(initial_window(16384) + window_update(0, 1 << 20) + requests(1, 1)),
                   server(answer_head(1) + answer_data(1, 16384))},
         .later = 5s,
         .fault = kStalled},
        {.name = "a stream's window granted a few bytes at a time",
         .steps = {client(initial_window(16384) + window_update(0, 1 << 20) + requests(1, 1)),
                   server(answer_head(1) + answer_data(1, 16384)), client(window_update(1, 100)),
                   server(answer_data(1, 100)), client(window_update(1, 500))},
         .later = 5s,
         .fault = kStalled},
        {.name = "a stream's window granted again",
         .steps = {client(initial_window(16384) + window_update(0, 1 << 20) + requests(1, 1)),
                   server(answer_head(1) + answer_data(1, 16384)), client(window_update(1, 16384))},
         .later = 60s,
         .fault = std::nullopt,
         .open = 1},
        {.name = "a larger initial window reaches the streams already open",
         .steps = {client(initial_window(16384) + window_update(0, 1 << 20) + requests(1, 1)),
                   server(answer_head(1) + answer_data(1, 16384)), client(initial_window(65536))},
         .later = 60s,
         .fault = std::nullopt,
         .open = 1},
    };
    expect_each(cases, {0, 7, 1});
}

// Frames that open nothing and carry no request's message cost the connection: past its
// allowance, it is closed with the kind of frame that ran it over; what a stock gRPC client sends
// around its calls stays far within it.
TEST(FrameCheck, ClosesAConnectionPastItsAllowanceOfFramesThatOpenNothing) {
    const auto times = [](int count, const std::string& one) {
        std::string out;
        for (int i = 0; i < count; ++i) {
            out += one;
        }
        return out;
    };
    std::string entries;
    for (int i = 0; i < 2730; ++i) {
        entries += std::string{char(0), char(0x1)} + u32(4096);
    }
    const auto ping = frame(0x6, 0, 0, 8);
    // A stock client's calls back to back: each call's HEADERS and message, the window updates
    // for its answer and a ping sizing the windows, after the SETTINGS it connects with and the
    // acknowledgement of the server's.
    std::vector<Step> stock{
        client(initial_window(4 << 20) + frame(0x4, 0x1, 0, 0) + window_update(0, 4 << 20))};
    for (std::uint32_t first = 1; first < 1 + 2 * 150; first += 60) {
        std::string calls;
        for (std::uint32_t stream = first; stream < first + 60; stream += 2) {
            calls += requests(stream, 1) + window_update(0, 30) + ping + frame(0x6, 0x1, 0, 8);
        }
        stock.push_back(client(calls));
        stock.push_back(server(answers(first, 30)));
    }
    const Case cases[] = {
        {.name = "a stock client's calls", .steps = stock, .fault = std::nullopt},
        {.name = "one SETTINGS of 2,730 settings",
         .steps = {client(with_payload(0x4, 0, 0, entries))},
         .fault = "settings sent faster than any client sends them"},
        {.name = "empty SETTINGS",
         .steps = {client(times(600, frame(0x4, 0, 0, 0)))},
         .fault = "settings sent faster than any client sends them"},
        {.name = "PINGs",
         .steps = {client(times(400, ping))},
         .fault = "pings sent faster than any client sends them"},
        {.name = "WINDOW_UPDATE +1",
         .steps = {client(times(1100, window_update(0, 1)))},
         .fault = "window updates sent faster than any client sends them"},
        {.name = "PRIORITY",
         .steps = {client(times(1100, frame(0x2, 0, 1, 5)))},
         .fault = "priorities sent faster than any client sends them"},
        {.name = "empty frames of an unknown type",
         .steps = {client(times(1100, frame(0xfa, 0, 0, 0)))},
         .fault = "frames of no use to the server sent faster than any client sends them"},
        {.name = "16 KiB frames of an unknown type",
         .steps = {client(times(60, frame(0xfa, 0, 0, 16384)))},
         .fault = "frames of no use to the server sent faster than any client sends them"},
        {.name = "empty DATA on a finished stream",
         .steps = {client(requests(1, 1)), server(answers(1, 1)),
                   client(times(1100, frame(0x0, 0, 1, 0)))},
         .fault = "data outside any open request sent faster than any client sends it"},
        {.name = "empty DATA that ends nothing",
         .steps = {client(headers(1) + times(1100, frame(0x0, 0, 1, 0)))},
         .fault = "data outside any open request sent faster than any client sends it"},
    };
    for (const auto& c : cases) {
        std::size_t open = 0;
        std::size_t refused = 0;
        EXPECT_EQ(run(c, 0, open, refused), c.fault) << c.name;
    }
}

// What a client sent on a stream before it heard that the stream ended (the server refused its
// call at the first message, or the gate refused the stream) is taken within the stream's window,
// for the transport to drop, and costs the connection nothing; past that window it breaks the
// protocol. DATA on streams never opened, and empty DATA that ends nothing, count as before.
TEST(FrameCheck, TakesTheDataSentBeforeAStreamsEndWithinItsWindow) {
    // `bytes` of DATA on `stream` in frames of 16 KiB, the last ending the request when `end`.
    const auto upload = [](std::uint32_t stream, std::size_t bytes, bool end = false) {
        std::string out;
        for (std::size_t sent = 0; sent < bytes;) {
            const auto size = std::min<std::size_t>(16384, bytes - sent);
            sent += size;
            out += frame(0x0, end && sent == bytes ? 0x1 : 0, stream, size);
        }
        return out;
    };
    const auto times = [](int count, const std::string& one) {
        std::string out;
        for (int i = 0; i < count; ++i) {
            out += one;
        }
        return out;
    };
    constexpr std::size_t kMiB = 1 << 20;
    // The server grants each stream 1 MiB; the client acknowledges the server's SETTINGS in
    // turn, the first of them the server's opening ones.
    const auto granted = server(setting(0x4, kMiB));
    const auto acknowledged = client(frame(0x4, 0x1, 0, 0));
    // The server refuses the call on stream 1 at its first message: its trailers, then a reset.
    const auto refused_at_once = server(trailers(1) + rst(1));
    const std::string_view past_window =
        "data on an ended stream past the window the server granted it";
    const std::string_view flood =
        "data outside any open request sent faster than any client sends it";
    const Case cases[] = {
        {.name = "a refused upload, its window's worth",
         .steps = {granted, acknowledged, client(request_headers(1, "") + upload(1, 16384)),
                   refused_at_once, client(upload(1, kMiB - 16384, true) + requests(3, 1))},
         .open = 1},
        {.name = "a refused upload, past its window",
         .steps = {granted, acknowledged, client(request_headers(1, "") + upload(1, 16384)),
                   refused_at_once, client(upload(1, kMiB - 16384 + 1))},
         .fault = past_window},
        {.name = "a window the server granted the stream since",
         .steps = {client(request_headers(1, "")), server(window_update(1, kMiB)), refused_at_once,
                   client(upload(1, kMiB + 65535))},
         .fault = std::nullopt},
        {.name = "a window the server enlarged, not yet acknowledged",
         .steps = {granted, client(request_headers(1, "")), refused_at_once,
                   client(upload(1, kMiB))},
         .fault = std::nullopt},
        {.name = "a window the server shrank, acknowledged",
         .steps = {acknowledged, granted, acknowledged, server(setting(0x4, 65535)), acknowledged,
                   client(request_headers(1, "")), refused_at_once, client(upload(1, 65536))},
         .fault = past_window},
        {.name = "a stream the gate refused, its window's worth",
         .steps = {client(requests(1, 32) + request_headers(65, "") + upload(65, 65535, true))},
         .open = 32,
         .refused = 1},
        {.name = "a stream the gate refused, past its window",
         .steps = {client(requests(1, 32) + request_headers(65, "") + upload(65, 65536))},
         .fault = past_window},
        {.name = "DATA on a stream never opened",
         .steps = {client(upload(9, 70 * 16384))},
         .fault = flood},
        {.name = "a refused stream's window in crumbs",
         .steps = {client(request_headers(1, "")), refused_at_once,
                   client(times(1100, frame(0x0, 0, 1, 1)))},
         .fault = flood},
        {.name = "a refused upload's last piece of a message",
         .steps = {client(request_headers(1, "")), refused_at_once,
                   client(upload(1, 3 * 16384 + 100, true))},
         .fault = std::nullopt},
        {.name = "empty DATA that ends nothing on a refused stream",
         .steps = {client(request_headers(1, "")), refused_at_once,
                   client(times(1100, frame(0x0, 0, 1, 0)))},
         .fault = flood},
    };
    expect_each(cases, {0, 7});
}

// A payer's frames that open nothing: past its allowance, the connection of the payer that spent
// the most is closed, not the one that asks.
TEST(StreamLedger, ClosesTheConnectionThatSpentMostOfItsPayersFramesThatOpenNothing) {
    const auto start = Clock::now();
    FrameLimits limits;
    limits.control_burst = 100;
    limits.payer_control_burst = 150;
    StreamLedger ledger(limits, TokenCheck{}, start);
    auto heavy = ledger.seat("192.0.2.1", "", start);
    auto light = ledger.seat("192.0.2.1", "", start);
    auto other = ledger.seat("192.0.2.2", "", start);
    heavy->owner = 1;
    const std::string_view why = "pings sent faster than any client sends them";
    EXPECT_EQ(ledger.control(*heavy, 90, why, start), std::nullopt);
    EXPECT_EQ(ledger.control(*other, 90, why, start), std::nullopt);
    EXPECT_EQ(ledger.control(*light, 40, why, start), std::nullopt);
    // The address's 151st unit: its heaviest connection goes.
    EXPECT_EQ(ledger.control(*light, 21, why, start), std::nullopt);
    EXPECT_EQ(ledger.take_cut_off(), std::vector<std::uint64_t>{1});
    EXPECT_TRUE(heavy->cut_off);
    // Past its own allowance a connection is closed for the kind that ran it over.
    EXPECT_EQ(ledger.control(*other, 11, why, start), why);
    // Alone in its payer's debt, the one that asks is the one that spent the most.
    EXPECT_EQ(ledger.control(*light, 30, why, start),
              "the most frames that open nothing of any connection while its payer's were spent");
}

// A workstation's connection from an address a stranger shares (behind one router) pays its
// workstation for its frames, not the address: once the stranger's connections spend the
// address's allowance, one of them is closed, never the workstation's, however much it spent.
TEST(StreamLedger, AStrangersFramesAtAnAddressNeverCloseAWorkstationsConnectionThere) {
    const auto start = Clock::now();
    FrameLimits limits;
    limits.control_burst = 100;
    limits.payer_control_burst = 150;
    StreamLedger ledger(limits, TokenCheck{}, start);
    auto owned = ledger.seat("192.0.2.1", "", start);
    auto heavy = ledger.seat("192.0.2.1", "", start);
    auto light = ledger.seat("192.0.2.1", "", start);
    owned->owner = 1;
    heavy->owner = 2;
    owned->carry(ledger.workstation("workstation:w", start), start + 1h);
    const std::string_view why = "pings sent faster than any client sends them";
    EXPECT_EQ(ledger.control(*owned, 95, why, start), std::nullopt);
    EXPECT_EQ(ledger.control(*heavy, 90, why, start), std::nullopt);
    EXPECT_EQ(ledger.control(*light, 60, why, start), std::nullopt);
    // The address's 151st unit: the stranger's heaviest connection goes.
    EXPECT_EQ(ledger.control(*light, 1, why, start), std::nullopt);
    EXPECT_EQ(ledger.take_cut_off(), std::vector<std::uint64_t>{2});
    EXPECT_FALSE(owned->cut_off);
}

// A stranger reopening its flood at a workstation's address finds the address's allowance spent
// by its connections already closed: a channel that has just connected there and signs in (no
// token yet) is not the one closed for it, whichever of the two asks; the stranger's new
// connection is, once it has spent more than a client does connecting.
TEST(StreamLedger, APayerSpentByConnectionsGoneClosesNoneThatSpentNoMoreThanConnecting) {
    const auto start = Clock::now();
    FrameLimits limits;
    limits.control_burst = 100;
    limits.payer_control_burst = 150;
    limits.control_connecting = 32;
    StreamLedger ledger(limits, TokenCheck{}, start);
    const std::string_view why = "frames of no use to the server sent faster than any client";
    for (const int spent : {100, 50}) {
        auto gone = ledger.seat("192.0.2.1", "", start);
        EXPECT_EQ(ledger.control(*gone, spent, why, start), std::nullopt);
        ledger.leave(*gone);
    }
    auto signing_in = ledger.seat("192.0.2.1", "", start);
    auto reopened = ledger.seat("192.0.2.1", "", start);
    signing_in->owner = 1;
    reopened->owner = 2;
    EXPECT_EQ(ledger.control(*signing_in, 12, why, start), std::nullopt);
    EXPECT_EQ(ledger.control(*reopened, 5, why, start), std::nullopt);
    EXPECT_EQ(ledger.control(*signing_in, 1, why, start), std::nullopt);
    EXPECT_EQ(ledger.take_cut_off(), std::vector<std::uint64_t>{});
    EXPECT_EQ(ledger.control(*reopened, 40, why, start),
              "the most frames that open nothing of any connection while its payer's were spent");
    EXPECT_FALSE(signing_in->cut_off);
}

// Frames that open nothing spread over many connections of one address, each far within its own
// allowance at every moment, are charged to the address all the same: past the address's
// allowance the connections that sent more into its debt than a client connecting are closed,
// and so is each one the flood opens again once it has. A workstation restarting at the address
// meanwhile keeps its new channel: its connecting frames, then its calls under its token.
TEST(StreamLedger, FramesThatOpenNothingSpreadThinlyAreChargedToTheirPayer) {
    struct Case {
        std::string_view name;
        int connections;
        // All of them together, spread evenly, one unit a frame.
        int units_per_second;
        bool closed;
    };
    const Case cases[] = {
        {.name = "64 connections, 1.5 times the address's rate",
         .connections = 64,
         .units_per_second = 3000,
         .closed = true},
        {.name = "128 connections, just past the address's rate",
         .connections = 128,
         .units_per_second = 2300,
         .closed = true},
        {.name = "8 connections, each within its own rate",
         .connections = 8,
         .units_per_second = 3600,
         .closed = true},
        {.name = "64 connections within the address's rate",
         .connections = 64,
         .units_per_second = 1800,
         .closed = false},
    };
    const std::string_view why = "frames of no use to the server sent faster than any client";
    const std::string_view most =
        "the most frames that open nothing of any connection while its payer's were spent";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = Clock::now();
        const FrameLimits limits;
        StreamLedger ledger(limits, TokenCheck{}, start);
        std::uint64_t next_owner = 1;
        const auto join = [&](Clock::time_point at) {
            auto seat = ledger.seat("192.0.2.1", "", at);
            seat->owner = next_owner++;
            return seat;
        };
        std::vector<std::shared_ptr<Seat>> flood;
        for (int i = 0; i < c.connections; ++i) {
            flood.push_back(join(start));
        }
        // The workstation's channel comes 10 s in: a stock client's connecting frames (SETTINGS
        // and the acknowledgement it owes, its ACK of the server's, a window update, a ping), then
        // its token, then a call every 100 ms.
        std::shared_ptr<Seat> channel;
        const std::vector<double> connecting = {6, 1, 1, 2, 1, 1};
        std::size_t connected = 0;
        int closed = 0;
        int own_allowance = 0;
        std::size_t turn = 0;
        const auto step = 10ms;
        const int frames_a_step = c.units_per_second / 100;
        for (auto now = start; now < start + 30s; now += step) {
            if (now >= start + 10s && !channel) {
                channel = join(now);
            }
            if (channel && connected < connecting.size()) {
                ASSERT_EQ(ledger.control(*channel, connecting[connected++], why, now),
                          std::nullopt);
                if (connected == connecting.size()) {
                    channel->carry(ledger.workstation("workstation:w", now), now + 1h);
                }
            } else if (channel && (now - start) % 100ms == 0ms) {
                ledger.control_credit(*channel, limits.control_per_stream, now);
                ASSERT_EQ(ledger.control(*channel, 2, why, now), std::nullopt);
            }
            for (int f = 0; f < frames_a_step; ++f) {
                auto& seat = flood[turn++ % flood.size()];
                if (!seat->in_ledger) {
                    continue;
                }
                const auto fault = ledger.control(*seat, 1, why, now);
                if (fault) {
                    own_allowance += *fault == most ? 0 : 1;
                    ++closed;
                    ledger.leave(*seat);
                }
            }
            closed += int(ledger.take_cut_off().size());
            // The flood opens a connection again in place of each one closed.
            for (auto& seat : flood) {
                if (!seat->in_ledger) {
                    seat = join(now);
                }
            }
            ASSERT_FALSE(channel && channel->cut_off);
        }
        EXPECT_EQ(own_allowance, 0);
        if (c.closed) {
            EXPECT_GT(closed, c.connections);
        } else {
            EXPECT_EQ(closed, 0);
        }
    }
}

// The transport's own limit of streams sits above the gate's; the client is told the gate's, in
// whatever pieces the transport's SETTINGS come.
TEST(FrameCheck, AnnouncesItsOwnLimitOfStreamsForTheTransports) {
    const auto setting = [](std::uint16_t id, std::uint32_t value) {
        return std::string{char(id >> 8), char(id)} + u32(value);
    };
    const auto settings = [&](std::uint32_t streams) {
        return with_payload(0x4, 0, 0,
                            setting(0x1, 4096) + setting(0x3, streams) + setting(0x4, 65535));
    };
    struct Case {
        std::uint32_t announced;
        std::uint32_t told;
    };
    for (const auto& c : {Case{.announced = 64, .told = 32}, Case{.announced = 255, .told = 32},
                          Case{.announced = 16, .told = 16}}) {
        for (const std::size_t pieces : {0, 1, 5, 13}) {
            const auto start = Clock::now();
            auto ledger = std::make_shared<StreamLedger>(FrameLimits{}, TokenCheck{}, start);
            FrameCheck check(ledger, ledger->seat("192.0.2.1", "", start));
            const auto bytes = settings(c.announced) + answers(1, 1);
            std::string to_client;
            const auto size = pieces == 0 ? bytes.size() : pieces;
            for (std::size_t at = 0; at < bytes.size(); at += size) {
                ASSERT_EQ(
                    check.from_server(std::string_view(bytes).substr(at, size), start, to_client),
                    std::nullopt);
            }
            EXPECT_EQ(to_client, settings(c.told) + answers(1, 1))
                << c.announced << ", in pieces of " << pieces;
        }
    }
}

// The last frames of a connection the gate ends: after the transport's last whole frame, a GOAWAY
// naming the last stream passed on, with the code of the reason and the reason itself.
TEST(FrameCheck, SaysWhyItEndsAConnectionAfterTheTransportsLastWholeFrame) {
    const auto goaway_of = [](std::uint32_t last, std::uint32_t code, std::string_view why) {
        return with_payload(0x7, 0, 0, u32(last) + u32(code) + std::string(why));
    };
    const auto settings = frame(0x4, 0, 0, 0);
    const auto ping = frame(0x6, 0, 0, 8);
    struct Case {
        std::string name;
        std::string client;
        std::string server;
        // Of the server's bytes, how many already went out to the client.
        std::size_t sent;
        std::optional<std::string_view> reason;
        std::string left;
    };
    const Case cases[] = {
        {.name = "a flood, after whole frames",
         .client = requests(1, 3),
         .server = settings + ping,
         .sent = 0,
         .reason = kResets,
         .left = settings + ping + goaway_of(5, 0xb, kResets)},
        {.name = "a broken protocol, the transport's frame cut short",
         .client = requests(1, 1),
         .server = settings + ping.substr(0, 12),
         .sent = 0,
         .reason = kOutOfOrder,
         .left = settings + goaway_of(1, 0x1, kOutOfOrder)},
        {.name = "a block that does not decode",
         .client = "",
         .server = settings,
         .sent = 0,
         .reason = kBadBlock,
         .left = settings + goaway_of(0, 0x9, kBadBlock)},
        {.name = "a block on a closed stream",
         .client = requests(1, 2),
         .server = settings,
         .sent = settings.size(),
         .reason = kClosedStream,
         .left = goaway_of(3, 0x5, kClosedStream)},
        {.name = "the server no longer wants it, before its SETTINGS",
         .client = "",
         .server = "",
         .sent = 0,
         .reason = std::nullopt,
         .left = settings + goaway_of(0, 0, "")},
        {.name = "part of the cut frame went out already",
         .client = "",
         .server = settings + ping.substr(0, 12),
         .sent = settings.size() + 4,
         .reason = kResets,
         .left = std::string(ping.substr(4, 8))},
    };
    for (const auto& c : cases) {
        const auto start = Clock::now();
        auto ledger = std::make_shared<StreamLedger>(FrameLimits{}, TokenCheck{}, start);
        FrameCheck check(ledger, ledger->seat("192.0.2.1", "", start));
        std::string to_transport;
        std::string out;
        ASSERT_EQ(check.from_client(std::string(kPreface) + c.client, start, to_transport),
                  std::nullopt)
            << c.name;
        ASSERT_EQ(check.from_server(c.server, start, out), std::nullopt) << c.name;
        out.erase(0, c.sent);
        check.farewell(c.reason, out);
        EXPECT_EQ(out, c.left) << c.name;
    }
}

// Header blocks are paid for by their payer, the connection's address until it carries a
// workstation's accepted token: past its allowance the connection is read no further until
// the payer has paid back what it owes.
TEST(FrameCheck, PausesReadingWhileItsPayerOwesHeaderBytes) {
    const auto start = Clock::now();
    const auto block = request_headers(1, "").size() - 9;
    FrameLimits limits;
    limits.header_byte_burst = int(3 * block);
    limits.header_bytes_per_second = int(10 * block);
    auto ledger = std::make_shared<StreamLedger>(
        limits, [](std::string_view) -> std::optional<TokenOwner> { return std::nullopt; }, start);
    FrameCheck first(ledger, ledger->seat("192.0.2.1", "", start));
    FrameCheck other(ledger, ledger->seat("192.0.2.2", "", start));
    std::string pass;
    std::string bytes = std::string(kPreface);
    for (std::uint32_t stream = 1; stream <= 9; stream += 2) {
        bytes += request_headers(stream, "", true);
    }
    std::size_t taken = 0;
    ASSERT_EQ(first.from_client(bytes, start, pass, &taken), std::nullopt);
    // Four blocks: the allowance of three, and the one that ran it into debt.
    EXPECT_FALSE(first.reads());
    EXPECT_EQ(taken, kPreface.size() + 4 * (block + 9));
    EXPECT_EQ(first.open_streams(), 4u);
    ASSERT_TRUE(first.paused_until());
    const auto later = *first.paused_until();
    EXPECT_GT(later, start);
    EXPECT_LE(later, start + 200ms);
    // Another address owes nothing.
    const auto one = std::string(kPreface) + request_headers(1, "", true);
    ASSERT_EQ(other.from_client(one, start, pass), std::nullopt);
    EXPECT_TRUE(other.reads());
    // Paid back in time, the connection goes on, until its next block runs the debt up again.
    EXPECT_FALSE(first.resume_reading(start));
    EXPECT_TRUE(first.resume_reading(later));
    const auto rest = std::string_view(bytes).substr(taken);
    ASSERT_EQ(first.from_client(rest, later, pass, &taken), std::nullopt);
    EXPECT_EQ(first.open_streams(), 5u);
    EXPECT_FALSE(first.reads());
}

// A debt stops the connection that ran it up: of the connections that pay into it (one address's,
// the addresses of one /64, the /64s of the listener), the one that sent little into it goes on,
// and the one that sent the most waits until it is paid back.
TEST(FrameCheck, PausesOnlyTheConnectionThatRanUpItsPayersDebt) {
    const auto block = request_headers(1, "").size() - 9;
    const int small = int(3 * block);
    const int large = int(1000 * block);
    struct Case {
        std::string name;
        FrameLimits limits;
        std::string heavy_address;
        std::string heavy_net64;
        std::string light_address;
        std::string light_net64;
    };
    const auto limits = [&](int address, int network, int listener) {
        FrameLimits out;
        out.header_byte_burst = address;
        out.header_bytes_per_second = address;
        out.net64_header_byte_burst = network;
        out.net64_header_bytes_per_second = network;
        out.listener_header_byte_burst = listener;
        out.listener_header_bytes_per_second = listener;
        return out;
    };
    const Case cases[] = {
        {.name = "one address",
         .limits = limits(small, large, large),
         .heavy_address = "192.0.2.1",
         .heavy_net64 = "",
         .light_address = "192.0.2.1",
         .light_net64 = ""},
        {.name = "the addresses of one /64",
         .limits = limits(large, small, large),
         .heavy_address = "2001:db8::1",
         .heavy_net64 = "2001:db8::/64",
         .light_address = "2001:db8::2",
         .light_net64 = "2001:db8::/64"},
        {.name = "the listener",
         .limits = limits(large, large, small),
         .heavy_address = "2001:db8::1",
         .heavy_net64 = "2001:db8::/64",
         .light_address = "2001:db8:0:1::1",
         .light_net64 = "2001:db8:0:1::/64"},
    };
    for (const auto& c : cases) {
        const auto start = Clock::now();
        auto ledger = std::make_shared<StreamLedger>(c.limits, TokenCheck{}, start);
        FrameCheck heavy(ledger, ledger->seat(c.heavy_address, c.heavy_net64, start));
        FrameCheck light(ledger, ledger->seat(c.light_address, c.light_net64, start));
        std::string pass;
        std::string bytes = std::string(kPreface);
        for (std::uint32_t stream = 1; stream <= 9; stream += 2) {
            bytes += request_headers(stream, "", true);
        }
        ASSERT_EQ(heavy.from_client(bytes, start, pass), std::nullopt) << c.name;
        EXPECT_FALSE(heavy.reads()) << c.name;
        const auto one = std::string(kPreface) + request_headers(1, "", true);
        ASSERT_EQ(light.from_client(one, start, pass), std::nullopt) << c.name;
        EXPECT_TRUE(light.reads()) << c.name;
        // Still in debt when the light one has sent as much again: the heavy one waits on.
        ASSERT_EQ(light.from_client(request_headers(3, "", true), start, pass), std::nullopt)
            << c.name;
        EXPECT_FALSE(heavy.resume_reading(*heavy.paused_until())) << c.name;
        ASSERT_TRUE(heavy.paused_until()) << c.name;
        EXPECT_TRUE(heavy.resume_reading(start + 10s)) << c.name;
    }
}

// A workstation held to an opening rate: its streams past the burst wait for its next opening,
// its connection read no further meanwhile, on any of its connections; another workstation's
// streams open beside; a stream that waits past the hold limit is refused, its connection kept.
TEST(FrameCheck, AWorkstationHeldToAnOpeningRateWaitsForItsNextOpening) {
    const auto start = Clock::now();
    FrameLimits limits;
    limits.workstation_open_burst = 2;
    limits.workstation_opens_per_second = 1;
    auto ledger = std::make_shared<StreamLedger>(
        limits,
        [](std::string_view token) -> std::optional<TokenOwner> {
            return TokenOwner{.subject = "peer:" + std::string(token), .left = std::nullopt};
        },
        start);
    FrameCheck first(ledger, ledger->seat("192.0.2.1", "", start));
    FrameCheck second(ledger, ledger->seat("192.0.2.1", "", start));
    FrameCheck other(ledger, ledger->seat("192.0.2.1", "", start));
    std::string pass;
    std::string to_client;
    const auto three = [](std::string_view token) {
        std::string bytes(kPreface);
        for (std::uint32_t stream = 1; stream <= 5; stream += 2) {
            bytes += request_headers(stream, token, true);
        }
        return bytes;
    };
    ASSERT_EQ(first.from_client(three("c"), start, pass), std::nullopt);
    EXPECT_EQ(first.open_streams(), 2u);
    EXPECT_TRUE(first.waits());
    EXPECT_FALSE(first.reads());
    ASSERT_TRUE(first.paused_until());
    EXPECT_GT(*first.paused_until(), start + 900ms);
    EXPECT_LE(*first.paused_until(), start + 1s);
    // Another workstation is not held by it.
    ASSERT_EQ(other.from_client(three("b"), start, pass), std::nullopt);
    EXPECT_EQ(other.open_streams(), 2u);

    // Its next opening comes at the rate, to one of its connections that wait.
    ASSERT_EQ(second.from_server(frame(0x4, 0, 0, 0), start, to_client), std::nullopt);
    ASSERT_EQ(second.from_client(std::string(kPreface) + request_headers(1, "c", true),
                                 start + 500ms, pass),
              std::nullopt);
    EXPECT_TRUE(second.waits());
    EXPECT_FALSE(first.resume_reading(start + 500ms));
    const auto opened = start + 1100ms;
    ASSERT_TRUE(first.resume_reading(opened));
    ASSERT_TRUE(first.paced());
    ASSERT_EQ(first.resume(opened, pass), std::nullopt);
    EXPECT_EQ(first.open_streams(), 3u);
    EXPECT_TRUE(first.reads());
    EXPECT_FALSE(second.resume_reading(opened));

    // The other waited past the hold limit: refused, and its connection read again.
    const auto refused = start + 500ms + limits.hold_limit;
    ASSERT_EQ(second.due(refused, pass), std::nullopt);
    EXPECT_FALSE(second.waits());
    EXPECT_TRUE(second.resume_reading(refused));
    EXPECT_TRUE(second.reads());
    second.to_client(to_client);
    EXPECT_EQ(resets_in(to_client), 1u);
    EXPECT_EQ(second.open_streams(), 0u);
}

// From a standing address (a workstation restarting on a new channel), a stream without a token
// opens at the address's own rate while the listener's openings are spent, and so does the new
// channel's early Watch, before its first call with a token: a stranger's connections made there
// since the address came to stand would otherwise take the address's openings first.
TEST(FrameCheck, AStandingAddressSignsInAtOnceAndSoDoesItsEarlyWatch) {
    for (const bool standing : {false, true}) {
        SCOPED_TRACE(standing ? "standing" : "a stranger");
        const auto start = Clock::now();
        auto ledger = std::make_shared<StreamLedger>(
            FrameLimits{.listener_open_burst = 1, .listener_opens_per_second = 1},
            [](std::string_view) { return std::optional<TokenOwner>(); }, start);
        auto elsewhere = ledger->seat("198.51.100.9", "", start);
        ASSERT_EQ(ledger->take_opening(*elsewhere, start), true);
        auto seat = ledger->seat("192.0.2.1", "", start);
        seat->standing = standing;
        FrameCheck check(ledger, seat);
        std::string pass;
        std::string to_client;
        ASSERT_EQ(check.from_server(frame(0x4, 0, 0, 0), start, to_client), std::nullopt);
        ASSERT_EQ(
            check.from_client(std::string(kPreface) + request_headers(1, "", true), start, pass),
            std::nullopt);
        EXPECT_EQ(check.waits(), !standing);
        if (standing) {
            ASSERT_EQ(
                check.from_client(call_headers(3, "/grpc.health.v1.Health/Watch"), start, pass),
                std::nullopt);
            EXPECT_FALSE(check.waits());
            EXPECT_EQ(check.open_streams(), 2u);
        }
    }
}

// A channel opens its Watch without a token right after its Authenticate, and its first call
// with the token right after: while the Watch waits for an opening without a token, its
// connection is read ahead as far as the next stream's header block, and the token there makes
// the Watch its workstation's, opened on the workstation's terms at once. The bytes read ahead
// are given again whole and in growing pieces, as the gate gives them.
TEST(FrameCheck, AStreamWaitingWithoutATokenIsTheWorkstationsOnceTheNextStreamShowsItsToken) {
    // Literal fields with incremental indexing: the block adds to the client's header table.
    const auto indexed_token = [](std::uint32_t stream, std::string_view token) {
        std::string block = "\x83\x86";
        block += '\0';
        block += char(5);
        block += ":path";
        block += char(31);
        block += "/velmarin.v1.Catalog/ListModels";
        const std::string value = "Bearer " + std::string(token);
        block += '\x40';
        block += char(13);
        block += "authorization";
        block += char(value.size());
        block += value;
        return with_payload(0x1, 0x5, stream, block);
    };
    // A block whose last field is the table's second entry (index 63).
    const auto second_entry = [](std::uint32_t stream) {
        return with_payload(0x1, 0x5, stream, std::string("\x83\x86\xbf"));
    };
    struct LookCase {
        std::string name;
        std::string after;
        // Whether the waiting stream is the workstation's once the bytes after it are read ahead.
        bool theirs;
        // Once the bytes are read in their turn (the waiting stream given the address's next
        // opening first when it still waits): the streams open, and the fault.
        std::size_t open;
        std::optional<std::string_view> fault;
    };
    const std::vector<LookCase> cases = {
        {"an accepted token", request_headers(5, "ws-token", true), true, 3, std::nullopt},
        {"an accepted token after a window update and a ping",
         window_update(0, 1000) + frame(0x6, 0, 0, 8) + request_headers(5, "ws-token", true), true,
         3, std::nullopt},
        {"an accepted token in a block of two frames",
         [] {
             const auto whole = request_headers(5, "ws-token", true);
             const auto block = whole.substr(9);
             return with_payload(0x1, 0x1, 5, block.substr(0, 10)) +
                    with_payload(0x9, 0x4, 5, block.substr(10));
         }(),
         true, 3, std::nullopt},
        // The Watch has the address's next opening; the call after it waits for one.
        {"a refused token", request_headers(5, "stolen", true), false, 2, std::nullopt},
        {"no token", request_headers(5, "", true), false, 2, std::nullopt},
        {"a block on an older stream first",
         request_headers(1, "ws-token", true) + request_headers(5, "ws-token", true), false, 2,
         kEndedRequest},
        // Decoded ahead once, not again in its turn: the table holds its entry once.
        {"a block that adds to the header table", indexed_token(5, "ws-token") + second_entry(7),
         true, 3, kBadBlock},
    };
    for (const auto& c : cases) {
        for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
            const auto start = Clock::now();
            auto ledger = std::make_shared<StreamLedger>(
                FrameLimits{.open_burst = 1, .opens_per_second = 1, .new_channel_calls = 0},
                [](std::string_view token) -> std::optional<TokenOwner> {
                    if (token != "ws-token") {
                        return std::nullopt;
                    }
                    return TokenOwner{.subject = "ws", .left = std::nullopt};
                },
                start);
            FrameCheck check(ledger, ledger->seat("192.0.2.1", "", start));
            std::string pass;
            std::string to_client;
            ASSERT_EQ(check.from_server(frame(0x4, 0, 0, 0), start, to_client), std::nullopt);
            // The Authenticate takes the address's one opening; the Watch waits.
            ASSERT_EQ(check.from_client(std::string(kPreface) + request_headers(1, "", true), start,
                                        pass),
                      std::nullopt);
            const std::string bytes = request_headers(3, "", true) + c.after;
            std::size_t taken = 0;
            ASSERT_EQ(check.from_client(bytes, start, pass, &taken), std::nullopt);
            ASSERT_TRUE(check.waits()) << c.name;
            EXPECT_TRUE(check.looks_ahead()) << c.name;
            const std::string_view unread = std::string_view(bytes).substr(taken);
            bool theirs = false;
            for (std::size_t upto = piece == 0 ? unread.size() : piece; !theirs;
                 upto = std::min(unread.size(), upto + piece)) {
                theirs = check.look_ahead(unread.substr(0, upto), start);
                if (upto == unread.size()) {
                    break;
                }
            }
            EXPECT_EQ(theirs, c.theirs) << c.name << ", in pieces of " << piece;
            const auto later = theirs ? start : start + 2s;
            if (!theirs) {
                EXPECT_TRUE(check.waits()) << c.name;
                EXPECT_EQ(ledger->let_through(later).size(), 1u) << c.name;
            }
            ASSERT_EQ(check.resume(later, pass), std::nullopt) << c.name;
            EXPECT_FALSE(check.waits()) << c.name;
            EXPECT_EQ(check.from_client(unread, later, pass), c.fault)
                << c.name << ", in pieces of " << piece;
            if (!c.fault) {
                EXPECT_EQ(check.open_streams(), c.open) << c.name;
                // The Watch, the Authenticate before it and the call after are the workstation's
                // once its token stands on the connection.
                EXPECT_EQ(ledger->open_free(), theirs ? 0 : int(c.open)) << c.name;
            }
        }
    }
}

}  // namespace
}  // namespace velmarin::server
