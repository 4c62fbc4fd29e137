/*
 * Fixed texts over string literals, so a view of one can be stored or returned without a copy or a
 * lifetime to mind. The checking methods return them as an optional, where an empty one means the
 * connection goes on. A reason kept in `refusal_` instead concerns one stream, and the connection
 * outlives it. `refuse_held` picks its path by comparing reasons by their text, so two reasons
 * must not share a wording.
 */
#pragma once

// The reasons the frame check gives, for the log and a GOAWAY, and the bounds of HTTP/2 that more
// than one of its sources reads. Not for anything outside the frame check.

#include <cstdint>
#include <string_view>

namespace velmarin::server::frame_check_detail {

// Given for a block's bytes or its count of frames, and also at its end for a decoded list larger
// than the server announced, however few bytes carried it.
constexpr std::string_view kBlockTooLarge = "a header block beyond the size any client sends";
// A fragment that fails to decode is only remembered; this is given once the frame with
// END_HEADERS has ended.
constexpr std::string_view kBadBlock = "a header block that cannot be decoded";
// Also covers a HEADERS frame with the priority flag too short for its 5 priority bytes, and a
// block on stream 0 or an even stream.
constexpr std::string_view kOutOfOrder = "frames no client sends where it sent them";
// Refuses the new stream alone, unless the seat's `resets` allowance is used up: then
// `kPastAnnounced` is returned.
constexpr std::string_view kConnectionFull =
    "more streams open on one connection than any client holds";
constexpr std::string_view kWaitedTooLong = "a stream that waited too long for its turn to open";
constexpr std::string_view kQuiet = "a request that took longer than it may";
constexpr std::string_view kGaveWay =
    "an unfinished request of the holder with the most, for a newcomer holding less";
constexpr std::string_view kHeldRequestBytes =
    "a request without a token of the holder holding the most bytes of such requests, for one "
    "holding less";
constexpr std::string_view kWindowTooSmall = "a flow-control window too small for any answer";
constexpr std::string_view kStalled = "an answer held back by the client's flow-control window";
constexpr std::string_view kClosedStream = "a header block on a stream that is not open";
constexpr std::string_view kPadded =
    "a padded header block, which the server would not read as its client meant";
// The time runs from the block's HEADERS frame; a CONTINUATION does not restart it.
constexpr std::string_view kUnfinishedBlock = "a header block left unfinished";
// The client is not sent this text: its call is answered RESOURCE_EXHAUSTED with the standing
// refusal's own sentence.
constexpr std::string_view kShareRefusedLately =
    "a workstation's call of a kind its share refused lately, answered before its request";
constexpr std::string_view kPastAnnounced =
    "streams opened past the announced limit again and again";
constexpr std::string_view kEndedRequest = "a header block on a stream whose request has ended";
constexpr std::string_view kRepeatedBlock =
    "a second header block on a stream that does not end its request";
constexpr std::string_view kNoIncrement = "a window update of nothing";
constexpr std::string_view kWindowOverflow = "a window granted beyond the largest there is";
constexpr std::string_view kBadSetting = "a setting no client sends";
constexpr std::string_view kFrameSize = "a frame of a size no client sends";
// The frames that open nothing, past the connection's allowance, by the kind that ran it over.
constexpr std::string_view kSettingsFlood = "settings sent faster than any client sends them";
constexpr std::string_view kPingFlood = "pings sent faster than any client sends them";
constexpr std::string_view kWindowFlood = "window updates sent faster than any client sends them";
constexpr std::string_view kPriorityFlood = "priorities sent faster than any client sends them";
constexpr std::string_view kUselessFlood =
    "frames of no use to the server sent faster than any client sends them";
constexpr std::string_view kDataFlood =
    "data outside any open request sent faster than any client sends it";
// `late_data` takes each frame off what is left of the window: with 1000 bytes left, a frame of
// 600 leaves 400, and a next one of 500 is past it.
constexpr std::string_view kPastWindow =
    "data on an ended stream past the window the server granted it";
// The largest window HTTP/2 allows.
constexpr std::int64_t kLargestWindow = 0x7fff'ffff;

}  // namespace velmarin::server::frame_check_detail
