#include "server/front_door/early_answer.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gate_rig.hpp"
#include "server/front_door/frame_check.hpp"
#include "services/share_refusals.hpp"
#include "testing/support/wait.hpp"
#include "velmarin/v1/relay.pb.h"

namespace velmarin::server {
namespace {

using Clock = FrameCheck::Clock;
using namespace std::chrono_literals;
using testing::frame;
using testing::kPreface;

constexpr std::string_view kSentence =
    "this workstation already has its share of the reports this server keeps for that "
    "workstation while it is away; it can send more once that workstation has fetched what it "
    "was sent";

// A request's HEADERS on `stream` for `path` with `token`, its request left open.
std::string call_headers(std::uint32_t stream, std::string_view path, std::string_view token) {
    return testing::request_headers(stream, token, false, path);
}

std::string deliver(std::uint32_t stream, std::string_view token) {
    return call_headers(stream, services::kRelayDeliverPath, token);
}

struct Frame {
    std::uint8_t type;
    std::uint8_t flags;
    std::uint32_t stream;
    std::string payload;
};

std::vector<Frame> frames_of(std::string_view bytes) {
    std::vector<Frame> frames;
    while (bytes.size() >= 9) {
        const auto length = std::size_t(std::uint8_t(bytes[0])) << 16 |
                            std::size_t(std::uint8_t(bytes[1])) << 8 | std::uint8_t(bytes[2]);
        const auto stream = std::uint32_t(std::uint8_t(bytes[5]) & 0x7f) << 24 |
                            std::uint32_t(std::uint8_t(bytes[6])) << 16 |
                            std::uint32_t(std::uint8_t(bytes[7])) << 8 | std::uint8_t(bytes[8]);
        frames.push_back({.type = std::uint8_t(bytes[3]),
                          .flags = std::uint8_t(bytes[4]),
                          .stream = stream,
                          .payload = std::string(bytes.substr(9, length))});
        bytes.remove_prefix(std::min(bytes.size(), 9 + length));
    }
    return frames;
}

// A header block decoded as a client's HPACK decoder decodes it, and whether its table was left
// as it was (nothing indexed).
struct Decoded {
    std::map<std::string, std::string> fields;
    std::size_t table_size = 0;
};
Decoded decoded(std::string_view block) {
    nghttp2_hd_inflater* raw = nullptr;
    EXPECT_EQ(nghttp2_hd_inflate_new(&raw), 0);
    std::unique_ptr<nghttp2_hd_inflater, decltype(&nghttp2_hd_inflate_del)> inflater(
        raw, &nghttp2_hd_inflate_del);
    Decoded out;
    auto in = reinterpret_cast<const std::uint8_t*>(block.data());
    auto left = block.size();
    for (;;) {
        nghttp2_nv field;
        int flags = 0;
        const auto read = nghttp2_hd_inflate_hd2(inflater.get(), &field, &flags, in, left, 1);
        EXPECT_GE(read, 0);
        if (read < 0) {
            return out;
        }
        in += read;
        left -= std::size_t(read);
        if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
            out.fields[std::string(reinterpret_cast<const char*>(field.name), field.namelen)] =
                std::string(reinterpret_cast<const char*>(field.value), field.valuelen);
        }
        if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
            nghttp2_hd_inflate_end_headers(inflater.get());
            break;
        }
        if (read == 0 && left == 0) {
            break;
        }
    }
    out.table_size = nghttp2_hd_inflate_get_dynamic_table_size(inflater.get());
    return out;
}

// The answer a client reads: a trailers-only block ending the stream, the status and the sentence
// as gRPC writes them, the client's header table untouched, then a reset asking for no more.
TEST(EarlyAnswer, IsATrailersOnlyAnswerAndAResetThatLeaveTheHeaderTableAlone) {
    const auto frames = frames_of(trailers_only_answer(7, 8, "50% of the room; try again"));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].type, h2::kHeaders);
    EXPECT_EQ(frames[0].flags, h2::kEndStream | h2::kEndHeaders);
    EXPECT_EQ(frames[0].stream, 7u);
    const auto block = decoded(frames[0].payload);
    EXPECT_EQ(block.fields, (std::map<std::string, std::string>{
                                {":status", "200"},
                                {"content-type", "application/grpc"},
                                {"grpc-status", "8"},
                                {"grpc-message", "50%25 of the room; try again"}}));
    EXPECT_EQ(block.table_size, 0u);
    EXPECT_EQ(frames[1].type, h2::kRstStream);
    EXPECT_EQ(frames[1].stream, 7u);
    EXPECT_EQ(frames[1].payload, std::string(4, '\0'));
    // A message past the longest is cut, never echoed whole.
    const auto long_one = frames_of(trailers_only_answer(1, 8, std::string(100'000, 'x')));
    EXPECT_EQ(decoded(long_one[0].payload).fields["grpc-message"].size(), kLongestMessage);
}

// A delivery's HEADERS on `stream` and its message as a gRPC client sends it, for `recipient`
// (none: a message whose envelope comes before it), as the first `length` bytes of its message
// (prefix included) in DATA frames of 16 KiB, the request left open.
// A delivery on `stream` with `token`, whole, its envelope `length` bytes: to `recipient`, or,
// where `last` names another, to that one too after its envelope, as a crafted client may send,
// which the service reads as a delivery to `last`.
std::string delivery(std::uint32_t stream, std::string_view token, std::string_view recipient,
                     std::size_t length = 60'000, std::optional<std::string_view> last = {}) {
    v1::RelayDeliverRequest request;
    request.mutable_deliver()->set_sealed(std::string(length, 's'));
    request.set_peer_id(std::string(recipient));
    std::string message = request.SerializeAsString();
    if (last) {
        v1::RelayDeliverRequest named;
        named.set_peer_id(std::string(*last));
        message += named.SerializeAsString();
    }
    const auto size = message.size();
    message =
        std::string{0, char(size >> 24), char(size >> 16), char(size >> 8), char(size)} + message;
    std::string out = deliver(stream, token);
    for (std::size_t at = 0; at < message.size(); at += 16384) {
        const auto piece = std::string_view(message).substr(at, 16384);
        auto data = frame(0x0, 0, stream, piece.size());
        data.replace(9, piece.size(), piece);
        out += data;
    }
    return out;
}

std::string reset(std::uint32_t stream) {
    return frame(0x3, 0, stream, 4);
}

// The recipient is the message's last `peer_id`, as the service's parser reads it, where the
// message is whole within the bytes at hand, over one DATA frame or several; where it is not, the
// one it begins with; a message compressed, or that the gate cannot walk, goes on to the service.
TEST(EarlyAnswer, TheRecipientIsTheLastPeerIdOfAMessageWholeAtHand) {
    const auto message = [](std::string_view body) {
        return std::string{0, 0, 0, 0, char(body.size())} + std::string(body);
    };
    const auto data = [](std::uint32_t stream, std::string_view payload, std::uint8_t flags = 0) {
        auto out = frame(0x0, flags, stream, payload.size());
        out.replace(9, payload.size(), payload);
        return out;
    };
    const std::string named = message(
        "\x0a\x02"
        "31"
        "\x12\x01x");
    struct Case {
        const char* name;
        std::string frames;
        std::optional<std::string> recipient;
    };
    const std::vector<Case> cases = {
        {.name = "first", .frames = data(3, named), .recipient = "31"},
        {.name = "after another stream's frame",
         .frames = frame(0x8, 0, 1, 4) + data(3, named),
         .recipient = "31"},
        {.name = "padded",
         .frames = data(3, std::string(1, '\x02') + named + "pp", h2::kPadded),
         .recipient = "31"},
        {.name = "its field last",
         .frames = data(3, message("\x12\x01x\x0a\x02"
                                   "31")),
         .recipient = "31"},
        {.name = "named twice: the last one wins",
         .frames = data(3, message("\x0a\x02"
                                   "31"
                                   "\x12\x01x\x0a\x02"
                                   "47")),
         .recipient = "47"},
        {.name = "named twice over two DATA frames",
         .frames = data(3, message("\x0a\x02"
                                   "31"
                                   "\x12\x01x\x0a\x02"
                                   "47")
                               .substr(0, 9)) +
                   frame(0x8, 0, 1, 4) +
                   data(3, message("\x0a\x02"
                                   "31"
                                   "\x12\x01x\x0a\x02"
                                   "47")
                               .substr(9)),
         .recipient = "47"},
        {.name = "not whole at hand: the name it begins with",
         .frames = data(3, message("\x0a\x02"
                                   "31"
                                   "\x12\x01x\x0a\x02"
                                   "47")
                               .substr(0, 9)),
         .recipient = "31"},
        {.name = "not whole at hand, its DATA frame cut short",
         .frames = data(3, message("\x0a\x02"
                                   "31"
                                   "\x12\x01x\x0a\x02"
                                   "47"))
                       .substr(0, 9 + 9),
         .recipient = "31"},
        {.name = "not whole at hand, beginning with another field",
         .frames = data(3, message("\x12\x01x\x0a\x02"
                                   "31"))
                       .substr(0, 9 + 9)},
        {.name = "beside fields of every wire type",
         .frames = data(3, message("\x18\x96\x01"
                                   "\x21" +
                                   std::string(8, 'a') + "\x2d" + std::string(4, 'b') +
                                   "\x0a\x02"
                                   "31")),
         .recipient = "31"},
        {.name = "a group, which it cannot walk",
         .frames = data(3, message("\x0a\x02"
                                   "31"
                                   "\x1b"))},
        {.name = "none", .frames = data(3, message("\x12\x01x"))},
        {.name = "compressed",
         .frames = data(3, "\x01" + named.substr(1)),
         .recipient = std::nullopt},
        {.name = "cut short", .frames = data(3, named).substr(0, 9 + 7)},
        {.name = "its DATA not yet read", .frames = frame(0x8, 0, 1, 4)},
        {.name = "another stream's frame cut short", .frames = frame(0x0, 0, 1, 100).substr(0, 50)},
        {.name = "after the window granted for its answer",
         .frames = frame(0x8, 0, 3, 4) + data(3, named),
         .recipient = "31"},
        {.name = "after its reset", .frames = frame(0x3, 0, 3, 4) + data(3, named)},
        {.name = "a length past the message",
         .frames = data(3, message("\x0a\x09"
                                   "31"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = delivery_recipient(c.frames, 3);
        EXPECT_EQ(read ? std::optional<std::string>(*read) : std::nullopt, c.recipient);
    }
}

// A workstation its share of one recipient's queue refused lately has its next deliveries to that
// recipient answered with the service's sentence at the end of its back-off, their header blocks
// going to the transport on a stream that starts nothing and what they sent within their window
// dropped, and so is one naming another recipient first and the refused one last, as the
// service reads it. Its deliveries to another recipient, one naming the refused recipient first
// and another last, its other calls, another workstation's deliveries, and its own once the
// back-off has ended or it was served, open.
TEST(EarlyAnswer,
     AWorkstationsDeliveryItsShareRefusedLatelyForOneRecipientIsAnsweredBeforeItsBody) {
    const auto start = Clock::now();
    auto ledger = std::make_shared<StreamLedger>(
        FrameLimits{},
        [](std::string_view token) -> std::optional<TokenOwner> {
            return TokenOwner{.subject = "device:early-" + std::string(token),
                              .left = std::nullopt};
        },
        start);
    const services::ShareRefusals::About refused{
        .subject = "device:early-a", .method = services::kRelayDeliverPath, .recipient = "31"};
    services::ShareRefusals::lift(refused.subject, refused.recipient);
    services::ShareRefusals::refused(refused, std::string(kSentence), start);
    const auto until = services::ShareRefusals::ask(refused, start).standing->until;

    FrameCheck check(ledger, ledger->seat("192.0.2.1", "", start));
    std::string from_server;
    ASSERT_EQ(check.from_server(frame(0x4, 0, 0, 0), start, from_server), std::nullopt);
    std::string to_client;
    std::string pass;
    // Two deliveries to the refused recipient, each with nearly a window's worth of its message,
    // and one naming it last; one to another recipient, one naming it first and another last,
    // and a call of another kind.
    std::string bytes = std::string(kPreface) + frame(0x4, 0, 0, 0);
    bytes += delivery(1, "a", "31") + delivery(3, "a", "31");
    bytes += delivery(5, "a", "32") + delivery(7, "a", "31", 100, "32");
    bytes += call_headers(9, "/velmarin.v1.Catalog/ListModels", "a");
    bytes += delivery(17, "a", "32", 100, "31");
    ASSERT_EQ(check.from_client(bytes, start, pass), std::nullopt);
    EXPECT_EQ(check.open_streams(), 3u) << "its other deliveries and its other call open";
    ASSERT_TRUE(pass.starts_with(kPreface));
    const auto passed = frames_of(std::string_view(pass).substr(kPreface.size()));
    EXPECT_EQ(std::ranges::count_if(
                  passed, [](const Frame& f) { return f.type == h2::kHeaders && f.stream == 2; }),
              3);
    for (const std::uint32_t stream : {5u, 7u, 9u}) {
        EXPECT_EQ(std::ranges::count_if(
                      passed,
                      [&](const Frame& f) { return f.type == h2::kHeaders && f.stream == stream; }),
                  1)
            << stream;
    }
    EXPECT_EQ(std::ranges::count_if(
                  passed, [](const Frame& f) { return f.type == h2::kData && f.stream == 5; }),
              4)
        << "what the delivery to another recipient sent goes on";

    // Nothing is said before the back-off ends; then both are answered with the sentence, as
    // due at the back-off's end.
    EXPECT_EQ(check.next_answer(), until);
    ASSERT_EQ(check.due(start + 500ms, pass), std::nullopt);
    check.to_client(to_client);
    EXPECT_TRUE(to_client.empty());
    check.send_due_answers(until);
    EXPECT_EQ(check.next_answer(), std::nullopt);
    check.to_client(to_client);
    const auto answered = frames_of(to_client);
    ASSERT_EQ(answered.size(), 6u);
    for (const auto& [at, stream] : {std::pair{0, 1u}, std::pair{2, 3u}, std::pair{4, 17u}}) {
        EXPECT_EQ(answered[at].stream, stream);
        const auto fields = decoded(answered[at].payload).fields;
        EXPECT_EQ(fields.at("grpc-status"), "8");
        EXPECT_EQ(fields.at("grpc-message"), kSentence);
        EXPECT_EQ(answered[at + 1].type, h2::kRstStream);
    }

    // Another workstation's delivery to the same recipient opens meanwhile.
    FrameCheck other(ledger, ledger->seat("192.0.2.2", "", start));
    ASSERT_EQ(other.from_server(frame(0x4, 0, 0, 0), start, from_server), std::nullopt);
    ASSERT_EQ(
        other.from_client(std::string(kPreface) + frame(0x4, 0, 0, 0) + delivery(1, "b", "31", 100),
                          start, pass),
        std::nullopt);
    EXPECT_EQ(other.open_streams(), 1u);

    // Past the back-off one delivery goes on to the service; the one beside it waits for its
    // verdict, and is told once the next back-off ends.
    ASSERT_EQ(
        check.from_client(delivery(21, "a", "31", 100) + delivery(23, "a", "31", 100), until, pass),
        std::nullopt);
    EXPECT_EQ(check.open_streams(), 4u);
    services::ShareRefusals::refused(refused, std::string(kSentence), until + 10ms);
    to_client.clear();
    ASSERT_EQ(check.due(until + 1s, pass), std::nullopt);
    check.to_client(to_client);
    ASSERT_EQ(frames_of(to_client).size(), 2u);
    EXPECT_EQ(frames_of(to_client)[0].stream, 23u);

    // Once one is served, the next opens at once.
    services::ShareRefusals::served(refused);
    ASSERT_EQ(check.from_client(delivery(25, "a", "31", 100), until + 1s, pass), std::nullopt);
    EXPECT_EQ(check.open_streams(), 5u);
}

// A delivery let past its back-off that ends without the service's verdict (its client reset it,
// or the gate refused it at another bound) holds the next one no more: it opens at once rather
// than waiting out another back-off.
TEST(EarlyAnswer, ADeliveryLetPastItsBackOffThatEndsWithoutAVerdictHoldsTheNextNoMore) {
    const auto start = Clock::now();
    auto ledger = std::make_shared<StreamLedger>(
        FrameLimits{},
        [](std::string_view token) -> std::optional<TokenOwner> {
            return TokenOwner{.subject = "device:stale-" + std::string(token),
                              .left = std::nullopt};
        },
        start);
    const services::ShareRefusals::About refused{
        .subject = "device:stale-a", .method = services::kRelayDeliverPath, .recipient = "31"};
    services::ShareRefusals::lift(refused.subject, refused.recipient);
    services::ShareRefusals::refused(refused, std::string(kSentence), start);
    const auto ended = start + services::ShareRefusals::kFirstBackOff;

    FrameCheck check(ledger, ledger->seat("192.0.2.3", "", start));
    std::string from_server;
    ASSERT_EQ(check.from_server(frame(0x4, 0, 0, 0), start, from_server), std::nullopt);
    std::string pass;
    ASSERT_EQ(
        check.from_client(std::string(kPreface) + frame(0x4, 0, 0, 0) + delivery(1, "a", "31", 100),
                          ended, pass),
        std::nullopt);
    ASSERT_EQ(check.open_streams(), 1u) << "past the back-off one goes on";
    ASSERT_EQ(check.from_client(delivery(3, "a", "31", 100), ended + 10ms, pass), std::nullopt);
    ASSERT_EQ(check.open_streams(), 1u) << "the one beside it waits for its verdict";
    ASSERT_TRUE(check.next_answer());

    // Its client resets it before any verdict: the next delivery opens.
    ASSERT_EQ(check.from_client(reset(1), ended + 20ms, pass), std::nullopt);
    ASSERT_EQ(check.from_client(delivery(5, "a", "31", 100), ended + 30ms, pass), std::nullopt);
    EXPECT_EQ(check.open_streams(), 1u);
    std::string to_client;
    check.send_due_answers(ended + 30ms);
    check.to_client(to_client);
    EXPECT_TRUE(to_client.empty()) << "only the one held beside the first waits";

    // The server ends it without a verdict (refused at another bound): the same.
    std::string out;
    ASSERT_EQ(
        check.from_server(trailers_only_answer(5, 8, "another bound")
                              .substr(0, trailers_only_answer(5, 8, "another bound").size() - 13),
                          ended + 40ms, out),
        std::nullopt);
    EXPECT_EQ(check.open_streams(), 0u);
    ASSERT_EQ(check.from_client(delivery(7, "a", "31", 100), ended + 50ms, pass), std::nullopt);
    EXPECT_EQ(check.open_streams(), 1u);
    services::ShareRefusals::lift(refused.subject, refused.recipient);
}

// An answer held for the end of a back-off goes out at that end, not at the gate's next look at
// its streams, once a second. Over six answers, each due a tenth of a second after its delivery:
// held for the tick, each would be late by a part of a second picked at random, and all six
// together well past a second.
TEST(EarlyAnswer, AnAnswerHeldForABackOffGoesOutAtItsEnd) {
    GateSettings settings;
    settings.tokens = [](std::string_view) -> std::optional<TokenOwner> {
        return TokenOwner{.subject = "device:timely", .left = std::nullopt};
    };
    testing::GateRig rig(nullptr, settings);
    testing::GateClient client(rig.port(), false);
    ASSERT_TRUE(client.send(std::string(kPreface) + frame(0x4, 0, 0, 0)));
    const int transport = rig.transport().next(velmarin::testing::kEventLimit);
    ASSERT_GE(transport, 0);
    ASSERT_TRUE(testing::write_all(transport, frame(0x4, 0, 0, 0)));
    ASSERT_EQ(client.read(9, velmarin::testing::kEventLimit), frame(0x4, 0, 0, 0));

    const services::ShareRefusals::About about{
        .subject = "device:timely", .method = services::kRelayDeliverPath, .recipient = "31"};
    Clock::duration late{};
    for (std::uint32_t stream = 1; stream <= 11; stream += 2) {
        services::ShareRefusals::lift(about.subject, about.recipient);
        services::ShareRefusals::refused(
            about, std::string(kSentence),
            Clock::now() - services::ShareRefusals::kFirstBackOff + 100ms);
        const auto until = services::ShareRefusals::ask(about, Clock::now()).standing->until;
        ASSERT_TRUE(client.send(delivery(stream, "t", "31", 100)));
        const auto expected = trailers_only_answer(stream, 8, kSentence);
        ASSERT_EQ(client.read(expected.size(), velmarin::testing::kEventLimit), expected);
        late += std::max(Clock::now() - until, Clock::duration::zero());
    }
    EXPECT_LT(late, 1s) << std::chrono::duration<double>(late).count();
    services::ShareRefusals::lift(about.subject, about.recipient);
}

}  // namespace
}  // namespace velmarin::server
