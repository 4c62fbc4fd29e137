/*
 * Feeds HTTP/2 client bytes through SettingsAckDrop and compares the output with the input less
 * its first SETTINGS acknowledgement. Each input is cut in two at every position, then given one
 * byte at a time, so the filter has to carry its place in a frame from one pass to the next.
 */
#include "server/front_door/settings_ack_drop.hpp"

#include <gtest/gtest.h>
#include <string>

#include "gate_rig.hpp"

namespace velmarin::server {
namespace {

using testing::frame;
using testing::kPreface;

const std::string kSettings = frame(0x4, 0, 0, 6, '\x01');
// Flag 0x1 on stream 0 with no payload: the whole frame is its 9-byte header, which is why it fits
// inside kData's payload.
const std::string kAck = frame(0x4, 0x1, 0, 0);
const std::string kWindow = frame(0x8, 0, 0, 4, '\x01');
// A payload that holds an acknowledgement's bytes, which is no frame of its own.
const std::string kData = frame(0x0, 0, 1, 9 + 9, '\0').replace(9, 9, kAck);

// The first acknowledgement leaves, wherever the reads split the bytes; nothing else does, and
// later acknowledgements go on.
TEST(SettingsAckDrop, TakesOutTheFirstAcknowledgementOnlyHoweverTheBytesAreSplit) {
    struct Case {
        std::string name;
        std::string in;
        std::string out;
    };
    const std::string preface(kPreface);
    const Case cases[] = {
        {.name = "before the first request",
         .in = preface + kSettings + kWindow + kAck + kData + kAck,
         .out = preface + kSettings + kWindow + kData + kAck},
        {.name = "after a payload holding its bytes",
         .in = preface + kSettings + kData + kAck + kAck,
         .out = preface + kSettings + kData + kAck},
        {.name = "not an acknowledgement: one on a stream, one with settings",
         .in = preface + frame(0x4, 0x1, 1, 0) + frame(0x4, 0x1, 0, 6) + kAck,
         .out = preface + frame(0x4, 0x1, 1, 0) + frame(0x4, 0x1, 0, 6)},
        {.name = "none yet", .in = preface + kSettings, .out = preface + kSettings},
    };
    for (const auto& c : cases) {
        // Both ends are included: at 0 the first pass gets no bytes, at the full size the second
        // gets none.
        for (std::size_t split = 0; split <= c.in.size(); ++split) {
            SCOPED_TRACE(c.name + ", split at " + std::to_string(split));
            // Each split needs a new filter, since one that has dropped its acknowledgement lets
            // later ones through.
            SettingsAckDrop drop;
            std::string out;
            drop.pass(std::string_view(c.in).substr(0, split), out);
            drop.pass(std::string_view(c.in).substr(split), out);
            EXPECT_EQ(out, c.out);
        }
        SettingsAckDrop byte_by_byte;
        std::string out;
        for (const char byte : c.in) {
            byte_by_byte.pass(std::string_view(&byte, 1), out);
        }
        EXPECT_EQ(out, c.out) << c.name << ", byte by byte";
    }
}

}  // namespace
}  // namespace velmarin::server
