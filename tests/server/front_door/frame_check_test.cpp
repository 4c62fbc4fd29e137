#include "server/front_door/frame_check.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmarin::server {
namespace {

using Clock = FrameCheck::Clock;
using namespace std::chrono_literals;

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string frame(unsigned char type, unsigned char flags, std::uint32_t stream,
                  std::size_t length) {
    std::string out{char(length >> 16), char(length >> 8), char(length),
                    char(type),         char(flags),       char(stream >> 24),
                    char(stream >> 16), char(stream >> 8), char(stream)};
    return out + std::string(length, 'x');
}

std::string headers(std::uint32_t stream, std::size_t length, bool end) {
    return frame(0x1, end ? 0x4 : 0, stream, length);
}
std::string continuation(std::uint32_t stream, std::size_t length, bool end) {
    return frame(0x9, end ? 0x4 : 0, stream, length);
}
std::string resets(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += frame(0x3, 0, std::uint32_t(2 * i + 1), 4);
    }
    return out;
}

constexpr std::string_view kTooLarge = "a header block beyond the size any client sends";
constexpr std::string_view kResets = "streams reset faster than any client resets them";

TEST(FrameCheck, ReadsWhatAClientSendsAndStopsAFlood) {
    const FrameLimits limits;
    std::string many_headers;
    for (std::uint32_t stream = 1; stream < 400; stream += 2) {
        many_headers += headers(stream, 8000, true) + frame(0x0, 0x1, stream, 70'000);
    }
    std::string endless = headers(1, 16384, false);
    for (int i = 0; i < 4; ++i) {
        endless += continuation(1, 16384, false);
    }
    std::string empty_ones = headers(1, 100, false);
    for (int i = 0; i < 20; ++i) {
        empty_ones += continuation(1, 0, false);
    }
    struct Case {
        std::string name;
        std::string bytes;
        std::optional<std::string_view> fault;
    };
    const Case cases[] = {
        {.name = "requests with large messages",
         .bytes = frame(0x4, 0, 0, 18) + many_headers,
         .fault = std::nullopt},
        {.name = "a block split at the frame size",
         .bytes = headers(1, 16384, false) + continuation(1, 16384, false) +
                  continuation(1, 16384, true) + headers(3, 10, true),
         .fault = std::nullopt},
        {.name = "a block at the limit",
         .bytes = headers(1, 32768, false) + continuation(1, 32768, true),
         .fault = std::nullopt},
        {.name = "a block past the limit", .bytes = endless, .fault = kTooLarge},
        {.name = "empty CONTINUATIONs", .bytes = empty_ones, .fault = kTooLarge},
        {.name = "a burst of resets", .bytes = resets(1000), .fault = std::nullopt},
        {.name = "one reset past the burst", .bytes = resets(1001), .fault = kResets},
    };
    for (const auto& c : cases) {
        const auto now = Clock::now();
        FrameCheck whole(limits, std::make_shared<ResetAllowance>(limits, now));
        EXPECT_EQ(whole.feed(kPreface + c.bytes, now), c.fault) << c.name;
        // The same bytes as a slow network hands them over, a few at a time.
        FrameCheck pieces(limits, std::make_shared<ResetAllowance>(limits, now));
        std::optional<std::string_view> fault;
        const auto all = kPreface + c.bytes;
        for (std::size_t at = 0; at < all.size(); at += 7) {
            fault = pieces.feed(std::string_view(all).substr(at, 7), now);
        }
        EXPECT_EQ(fault, c.fault) << c.name << " in pieces";
    }
}

TEST(FrameCheck, ResetsComeBackWithTimeAndAreSharedByTheConnectionsOfOneAddress) {
    const FrameLimits limits{.reset_burst = 10, .resets_per_second = 5};
    const auto start = Clock::now();
    auto allowance = std::make_shared<ResetAllowance>(limits, start);
    FrameCheck first(limits, allowance);
    EXPECT_EQ(first.feed(kPreface + resets(10), start), std::nullopt);
    EXPECT_FALSE(allowance->whole(start));
    // Another connection from the same address has what the first left, and no more.
    FrameCheck second(limits, allowance);
    EXPECT_EQ(second.feed(kPreface + resets(5), start + 1s), std::nullopt);
    EXPECT_EQ(second.feed(resets(1), start + 1s), kResets);
    // A connection once past the limit is never let through again.
    EXPECT_EQ(second.feed(headers(101, 10, true), start + 60s), kResets);
    EXPECT_TRUE(allowance->whole(start + 60s));
}

}  // namespace
}  // namespace velmarin::server
