#include "server/front_door/early_answer.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gate_rig.hpp"
#include "server/front_door/frame_check.hpp"
#include "services/share_refusals.hpp"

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

// A workstation its share refused lately has its next deliveries answered with the service's
// sentence at the end of its back-off, their header blocks going to the transport on a stream
// that starts nothing and what they sent within their window dropped; its other calls, another
// workstation's deliveries, and its own once the back-off has ended or it was served, open.
TEST(EarlyAnswer, AWorkstationsDeliveryItsShareRefusedLatelyIsAnsweredBeforeItsBody) {
    const auto start = Clock::now();
    auto ledger = std::make_shared<StreamLedger>(
        FrameLimits{},
        [](std::string_view token) -> std::optional<TokenOwner> {
            return TokenOwner{.subject = "device:early-" + std::string(token),
                              .left = std::nullopt};
        },
        start);
    const std::string refused = "device:early-a";
    services::ShareRefusals::lift(refused);
    services::ShareRefusals::refused(refused, services::kRelayDeliverPath, std::string(kSentence),
                                     start);
    const auto until =
        services::ShareRefusals::ask(refused, services::kRelayDeliverPath, start)->until;

    FrameCheck check(ledger, ledger->seat("192.0.2.1", "", start));
    std::string from_server;
    ASSERT_EQ(check.from_server(frame(0x4, 0, 0, 0), start, from_server), std::nullopt);
    std::string to_client;
    std::string pass;
    // Two deliveries, each with a window's worth of its message, and a call of another kind.
    std::string bytes = std::string(kPreface) + frame(0x4, 0, 0, 0);
    for (const std::uint32_t stream : {1u, 3u}) {
        bytes += deliver(stream, "a");
        for (int i = 0; i < 3; ++i) {
            bytes += frame(0x0, 0, stream, 16384);
        }
        bytes += frame(0x0, 0, stream, 65535 - 3 * 16384);
    }
    bytes += call_headers(5, "/velmarin.v1.Catalog/ListModels", "a");
    ASSERT_EQ(check.from_client(bytes, start, pass), std::nullopt);
    EXPECT_EQ(check.open_streams(), 1u) << "its other call opens";
    ASSERT_TRUE(pass.starts_with(kPreface));
    const auto passed = frames_of(std::string_view(pass).substr(kPreface.size()));
    EXPECT_EQ(std::ranges::count_if(
                  passed, [](const Frame& f) { return f.type == h2::kHeaders && f.stream == 2; }),
              2);
    EXPECT_EQ(std::ranges::count_if(
                  passed, [](const Frame& f) { return f.type == h2::kHeaders && f.stream == 5; }),
              1);

    // Nothing is said before the back-off ends; then both are answered with the sentence.
    ASSERT_EQ(check.due(start + 500ms, pass), std::nullopt);
    check.to_client(to_client);
    EXPECT_TRUE(to_client.empty());
    ASSERT_EQ(check.due(until, pass), std::nullopt);
    check.to_client(to_client);
    const auto answered = frames_of(to_client);
    ASSERT_EQ(answered.size(), 4u);
    for (const auto& [at, stream] : {std::pair{0, 1u}, std::pair{2, 3u}}) {
        EXPECT_EQ(answered[at].stream, stream);
        const auto fields = decoded(answered[at].payload).fields;
        EXPECT_EQ(fields.at("grpc-status"), "8");
        EXPECT_EQ(fields.at("grpc-message"), kSentence);
        EXPECT_EQ(answered[at + 1].type, h2::kRstStream);
    }

    // Another workstation's delivery opens meanwhile.
    FrameCheck other(ledger, ledger->seat("192.0.2.2", "", start));
    ASSERT_EQ(other.from_server(frame(0x4, 0, 0, 0), start, from_server), std::nullopt);
    ASSERT_EQ(other.from_client(std::string(kPreface) + frame(0x4, 0, 0, 0) + deliver(1, "b"),
                                start, pass),
              std::nullopt);
    EXPECT_EQ(other.open_streams(), 1u);

    // Past the back-off one delivery goes on to the service; the one beside it waits for its
    // answer, and is told once the next back-off ends.
    ASSERT_EQ(check.from_client(deliver(7, "a") + deliver(9, "a"), until, pass), std::nullopt);
    EXPECT_EQ(check.open_streams(), 2u);
    services::ShareRefusals::refused(refused, services::kRelayDeliverPath, std::string(kSentence),
                                     until + 10ms);
    to_client.clear();
    ASSERT_EQ(check.due(until + 1s, pass), std::nullopt);
    check.to_client(to_client);
    ASSERT_EQ(frames_of(to_client).size(), 2u);
    EXPECT_EQ(frames_of(to_client)[0].stream, 9u);

    // Once one is served, the next opens at once.
    services::ShareRefusals::served(refused, services::kRelayDeliverPath);
    ASSERT_EQ(check.from_client(deliver(11, "a"), until + 1s, pass), std::nullopt);
    EXPECT_EQ(check.open_streams(), 3u);
}

}  // namespace
}  // namespace velmarin::server
