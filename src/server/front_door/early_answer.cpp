#include "server/front_door/early_answer.hpp"

#include "server/front_door/frame_check.hpp"
#include "server/front_door/frame_reader.hpp"

namespace velmarin::server {

namespace {

// An HPACK integer with a prefix of `bits` bits, the bits above them `first`.
void put_integer(std::string& out, std::uint8_t first, int bits, std::size_t value) {
    const std::size_t most = (std::size_t(1) << bits) - 1;
    if (value < most) {
        out.push_back(char(first | value));
        return;
    }
    out.push_back(char(first | most));
    value -= most;
    while (value >= 128) {
        out.push_back(char(0x80 | (value & 0x7f)));
        value >>= 7;
    }
    out.push_back(char(value));
}

void put_string(std::string& out, std::string_view text) {
    put_integer(out, 0, 7, text.size());
    out.append(text);
}

// A literal field not indexed, its name from the static table at `index`.
void put_indexed_name(std::string& out, std::size_t index, std::string_view value) {
    put_integer(out, 0, 4, index);
    put_string(out, value);
}

// A literal field not indexed, with a literal name.
void put_field(std::string& out, std::string_view name, std::string_view value) {
    out.push_back(0);
    put_string(out, name);
    put_string(out, value);
}

std::string percent_encoded(std::string_view message) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : message.substr(0, kLongestMessage)) {
        const auto byte = std::uint8_t(c);
        if (byte < 0x20 || byte > 0x7e || byte == '%') {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xf]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// RelayDeliverRequest's `peer_id`: field 1, its bytes after their length.
constexpr char kPeerIdTag = 0x0a;

std::uint32_t u24(std::string_view bytes) {
    return std::uint32_t(std::uint8_t(bytes[0])) << 16 |
           std::uint32_t(std::uint8_t(bytes[1])) << 8 | std::uint8_t(bytes[2]);
}

// HPACK's static table: ":status: 200" and the name "content-type".
constexpr std::uint8_t kStatus200 = 0x80 | 8;
constexpr std::size_t kContentType = 31;

}  // namespace

std::string trailers_only_answer(std::uint32_t stream, int grpc_status, std::string_view message) {
    std::string block;
    block.push_back(char(kStatus200));
    put_indexed_name(block, kContentType, "application/grpc");
    put_field(block, "grpc-status", std::to_string(grpc_status));
    put_field(block, "grpc-message", percent_encoded(message));
    const auto length = block.size();
    std::string frames{char(length >> 16), char(length >> 8), char(length), char(h2::kHeaders),
                       char(h2::kEndStream | h2::kEndHeaders)};
    frames += std::string{char((stream >> 24) & 0x7f), char(stream >> 16), char(stream >> 8),
                          char(stream)};
    frames += block;
    frames += rst_stream_frame(stream, h2::kNoError);
    return frames;
}

std::optional<std::string_view> delivery_recipient(std::string_view frames, std::uint32_t stream) {
    while (frames.size() >= 9) {
        const auto length = u24(frames);
        const auto type = std::uint8_t(frames[3]);
        const auto flags = std::uint8_t(frames[4]);
        const auto id = (u24(frames.substr(5)) << 8 | std::uint8_t(frames[8])) & 0x7fff'ffff;
        if (id == stream && (type == h2::kRstStream || type == h2::kHeaders)) {
            // Ended, or trailers: no message.
            return std::nullopt;
        }
        if (id != stream || type != h2::kData) {
            // Another frame, whole, before it: another stream's, or the window a client grants
            // for the answer as soon as it has opened the stream.
            if (frames.size() < 9 + std::size_t(length)) {
                return std::nullopt;
            }
            frames.remove_prefix(9 + std::size_t(length));
            continue;
        }
        auto data = frames.substr(9, length);
        if ((flags & h2::kPadded) != 0) {
            if (data.empty() || std::uint8_t(data[0]) >= length) {
                return std::nullopt;
            }
            data = data.substr(1, length - 1 - std::uint8_t(data[0]));
        }
        // gRPC's prefix: a flag byte (0, not compressed) and the message's length.
        if (data.size() < 6 || data[0] != 0 || data[5] != kPeerIdTag) {
            return std::nullopt;
        }
        data.remove_prefix(6);
        std::size_t size = 0;
        for (int shift = 0;; shift += 7) {
            if (data.empty() || shift > 28) {
                return std::nullopt;
            }
            const auto byte = std::uint8_t(data[0]);
            data.remove_prefix(1);
            size |= std::size_t(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) {
                break;
            }
        }
        if (size > data.size()) {
            return std::nullopt;
        }
        return data.substr(0, size);
    }
    return std::nullopt;
}

}  // namespace velmarin::server
