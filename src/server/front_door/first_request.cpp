/*
 * Walks the client's bytes from the preface on every call and keeps nothing between calls, so a
 * caller with more bytes passes the whole run again. Frames before the first HEADERS are skipped
 * or refused; then its fragment and those of its CONTINUATION frames are joined in `block` until
 * END_HEADERS, and only then decoded for a bearer token. Bytes that run out before that give
 * Incomplete.
 */
#include "server/front_door/first_request.hpp"

#include <cstdint>

#include "server/front_door/frame_reader.hpp"
#include "server/front_door/header_decoder.hpp"
#include "services/bearer.hpp"

namespace velmarin::server {

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kHeadSize = 9;

FrameHead head_at(std::string_view bytes) {
    // Through uint8_t first, since a signed char of 0x80 or more would spread its sign over the
    // higher bits. Length bytes 00 01 02 read as 258.
    const auto byte = [&](std::size_t at) { return std::uint32_t(std::uint8_t(bytes[at])); };
    return FrameHead{
        .length = byte(0) << 16 | byte(1) << 8 | byte(2),
        .type = std::uint8_t(byte(3)),
        .flags = std::uint8_t(byte(4)),
        .stream = (byte(5) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8)) & 0x7fff'ffffu};
}

FirstRequest unreadable() {
    return {.kind = FirstRequest::Kind::Unreadable, .token = std::nullopt};
}

}  // namespace

FirstRequest read_first_request(std::string_view bytes) {
    // A partial preface is compared as far as it goes: 10 right bytes are Incomplete, one wrong
    // byte is Unreadable at once.
    const auto have = std::min(bytes.size(), kPreface.size());
    if (bytes.substr(0, have) != kPreface.substr(0, have)) {
        return unreadable();
    }
    bytes.remove_prefix(have);
    std::string block;
    std::uint32_t stream = 0;
    while (bytes.size() >= kHeadSize) {
        const auto head = head_at(bytes);
        if (bytes.size() < kHeadSize + head.length) {
            break;
        }
        auto payload = bytes.substr(kHeadSize, head.length);
        bytes.remove_prefix(kHeadSize + head.length);
        if (stream == 0 && head.type != h2::kHeaders) {
            // What a client sends before its first request: its settings, window and pings.
            if (head.type == h2::kSettings || head.type == h2::kWindowUpdate || head.type == 0x6) {
                continue;
            }
            return unreadable();
        }
        if (stream == 0) {
            stream = head.stream;
            std::size_t padding = 0;
            if ((head.flags & h2::kPadded) != 0) {
                if (payload.empty()) {
                    return unreadable();
                }
                padding = std::uint8_t(payload[0]);
                payload.remove_prefix(1);
            }
            if ((head.flags & h2::kPriority) != 0) {
                if (payload.size() < 5) {
                    return unreadable();
                }
                payload.remove_prefix(5);
            }
            // Checked once the pad length and priority fields are off: a payload of 10 bytes with
            // both has 4 left, so a padding of 4 leaves an empty fragment and 5 is refused. Stream
            // 0 is refused too, as `stream` at 0 means no HEADERS has come.
            if (padding > payload.size() || stream == 0) {
                return unreadable();
            }
            payload.remove_suffix(padding);
        } else if (head.type != h2::kContinuation || head.stream != stream) {
            return unreadable();
        }
        block.append(payload);
        if ((head.flags & h2::kEndHeaders) == 0) {
            continue;
        }
        HeaderDecoder decoder;
        if (!decoder.feed(block, true)) {
            return unreadable();
        }
        FirstRequest read{.kind = FirstRequest::Kind::Read, .token = std::nullopt};
        if (const auto& authorization = decoder.authorization()) {
            if (const auto token = services::bearer_token(*authorization)) {
                read.token = std::string(*token);
            }
        }
        return read;
    }
    return {};
}

}  // namespace velmarin::server
