#include "server/front_door/early_answer.hpp"

#include <algorithm>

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

// A protobuf varint taken from the front of `bytes`; none where it is cut short or too long.
std::optional<std::uint64_t> varint(std::string_view& bytes) {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (bytes.empty()) {
            return std::nullopt;
        }
        const auto byte = std::uint8_t(bytes[0]);
        bytes.remove_prefix(1);
        value |= std::uint64_t(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

// The `peer_id` a message not whole at hand begins with, whole within what is: the one every
// client writes, once, in its fields' order. The call is answered early only as a refusal of the
// sender's own, so a message that names another last, as no client writes one, loses only its own
// delivery; one the gate lets pass meets the service's own share.
std::optional<std::string> first_field_recipient(std::string_view fields) {
    if (fields.empty() || fields[0] != kPeerIdTag) {
        return std::nullopt;
    }
    fields.remove_prefix(1);
    const auto size = varint(fields);
    if (!size || *size > fields.size()) {
        return std::nullopt;
    }
    return std::string(fields.substr(0, *size));
}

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

std::optional<std::string> delivery_recipient(std::string_view frames, std::uint32_t stream) {
    // The stream's message, as far as its DATA frames at hand hold it: gRPC's prefix (a flag byte,
    // 0 for not compressed, and the message's length), then the message.
    std::string message;
    std::optional<std::size_t> whole;
    while (frames.size() >= 9 && (!whole || message.size() < *whole)) {
        const auto length = u24(frames);
        const auto type = std::uint8_t(frames[3]);
        const auto flags = std::uint8_t(frames[4]);
        const auto id = (u24(frames.substr(5)) << 8 | std::uint8_t(frames[8])) & 0x7fff'ffff;
        if (id == stream && (type == h2::kRstStream || type == h2::kHeaders)) {
            // Ended, or trailers: no message.
            return std::nullopt;
        }
        const bool cut_short = frames.size() < 9 + std::size_t(length);
        auto data = frames.substr(9, length);
        frames.remove_prefix(std::min(frames.size(), 9 + std::size_t(length)));
        if (id != stream || type != h2::kData) {
            // Another stream's frame, or the window a client grants for the answer as soon as it
            // has opened the stream.
            if (cut_short) {
                break;
            }
            continue;
        }
        if ((flags & h2::kPadded) != 0) {
            if (cut_short) {
                break;
            }
            if (data.empty() || std::uint8_t(data[0]) >= length) {
                return std::nullopt;
            }
            data = data.substr(1, length - 1 - std::uint8_t(data[0]));
        }
        message.append(data);
        if (!whole && message.size() >= 5) {
            if (message[0] != 0) {
                return std::nullopt;
            }
            whole = 5 + (std::size_t(u24(std::string_view(message).substr(1))) << 8 |
                         std::uint8_t(message[4]));
        }
    }
    if (!whole) {
        return std::nullopt;
    }
    if (message.size() < *whole) {
        return first_field_recipient(std::string_view(message).substr(5));
    }
    // Every field, as the service's parser reads them: of a field given more than once the last
    // one wins, so the recipient is the last `peer_id`.
    auto fields = std::string_view(message).substr(5, *whole - 5);
    std::optional<std::string_view> recipient;
    while (!fields.empty()) {
        const auto tag = varint(fields);
        if (!tag) {
            return std::nullopt;
        }
        switch (*tag & 7) {
            case 0:
                if (!varint(fields)) {
                    return std::nullopt;
                }
                break;
            case 1:
            case 5: {
                const std::size_t size = (*tag & 7) == 1 ? 8 : 4;
                if (fields.size() < size) {
                    return std::nullopt;
                }
                fields.remove_prefix(size);
                break;
            }
            case 2: {
                const auto size = varint(fields);
                if (!size || *size > fields.size()) {
                    return std::nullopt;
                }
                if (*tag == kPeerIdTag) {
                    recipient = fields.substr(0, *size);
                }
                fields.remove_prefix(*size);
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return recipient ? std::optional<std::string>(*recipient) : std::nullopt;
}

}  // namespace velmarin::server
