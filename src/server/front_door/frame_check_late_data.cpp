#include "server/front_door/frame_check.hpp"

#include <algorithm>

#include "server/front_door/frame_check_reasons.hpp"

// What a client sends on a stream after its end, before it has heard of the end: its trailers,
// and its DATA within the stream's window.
namespace velmarin::server {

using namespace frame_check_detail;

namespace {

// Streams whose trailers may still come, remembered at most: a connection's streams twice over.
constexpr std::size_t kMayTrail = 64;

// DATA on an ended stream is taken free from this size of frame on.
constexpr std::uint32_t kLateDataFreeFrom = 1024;

}  // namespace

void FrameCheck::may_trail(std::uint32_t stream, std::int64_t window) {
    may_trail_.push_back({.id = stream, .window = window});
    if (may_trail_.size() > kMayTrail) {
        may_trail_.pop_front();
    }
}

FrameCheck::Late FrameCheck::late_data(const FrameHead& head) {
    // A client learns that a stream ended (the server's END_STREAM, its RST_STREAM or the gate's)
    // only a round trip later: what it sent meanwhile is taken and dropped, as HTTP/2 asks of an
    // endpoint that ended a stream (RFC 9113, section 5.1), and the transport counts it against
    // the connection's window. A stock client uploading a large message the server refused at
    // once sends a window's worth, and must keep its connection and its other calls. Each frame
    // taken so spends a byte of the window at least, or ends the request.
    const auto ended = std::ranges::find(may_trail_, head.stream, &Ended::id);
    if (ended == may_trail_.end()) {
        return Late::No;
    }
    if (head.length > ended->window) {
        return Late::PastWindow;
    }
    ended->window -= head.length;
    if ((head.flags & h2::kEndStream) != 0) {
        may_trail_.erase(ended);
        return Late::InWindow;
    }
    // A stock client's upload comes in frames of a good part of a message; crumbs of a window
    // (a million one-byte frames fit in a megabyte) are paid for as any frame that opens nothing.
    return head.length >= kLateDataFreeFrom ? Late::InWindow : Late::No;
}

std::optional<std::string_view> FrameCheck::headers_on_no_stream(const FrameHead& head) {
    if (head.stream == 0 || head.stream % 2 == 0) {
        return kOutOfOrder;
    }
    // Streams the client opened after the server's GOAWAY are never started; the server drops
    // them itself.
    if (head.stream > server_last_stream_) {
        return std::nullopt;
    }
    // Trailers that crossed the server's end of the stream (or the gate's refusal or reset)
    // come once, and end the request. Every other block on a finished stream would only be
    // decoded for nothing: a connection error (RFC 9113, section 5.1).
    const auto trailing = std::ranges::find(may_trail_, head.stream, &Ended::id);
    if (trailing != may_trail_.end() && (head.flags & h2::kEndStream) != 0) {
        may_trail_.erase(trailing);
        return std::nullopt;
    }
    return kClosedStream;
}

}  // namespace velmarin::server
