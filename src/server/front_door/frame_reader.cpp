/*
 * Cuts one direction of a connection into events as its bytes arrive, keeping its place between
 * calls, so a split at any byte changes only the size of the Block pieces. Each pass of the loop
 * in next() skips preface, gathers a field, passes over payload or gathers a head. A frame gives
 * its Head, then its Fields or Blocks, then its End, which is due once payload_left_ has fallen to
 * zero. The caller has to call again until nothing is returned.
 */
#include "server/front_door/frame_reader.hpp"

#include <algorithm>

namespace velmarin::server {

std::optional<FrameReader::Event> FrameReader::next(std::string_view& bytes) {
    for (;;) {
        // Tested before the check for empty bytes, so that a frame whose last byte ended the
        // buffer, or one of length 0, gets its End without waiting for more bytes.
        if (in_frame_ && payload_left_ == 0) {
            in_frame_ = false;
            return Event{.kind = Event::Kind::End, .head = head_};
        }
        if (bytes.empty()) {
            return std::nullopt;
        }
        if (preface_left_ > 0) {
            // The connection preface is the transport's to check.
            const auto taken = std::min(preface_left_, bytes.size());
            preface_left_ -= taken;
            bytes.remove_prefix(taken);
        } else if (in_frame_ && fields_left_ > 0) {
            // A field split over two buffers stays in field_ between calls: 2 of its 6 bytes now,
            // the other 4 next time. A 4-byte field leaves the last two bytes of field_ as they
            // were.
            const auto taken =
                std::min({field_size_ - field_have_, bytes.size(), std::size_t(payload_left_)});
            std::copy_n(bytes.data(), taken, field_.data() + field_have_);
            field_have_ += taken;
            payload_left_ -= taken;
            bytes.remove_prefix(taken);
            if (field_have_ == field_size_) {
                field_have_ = 0;
                --fields_left_;
                return Event{.kind = Event::Kind::Field, .head = head_, .field = field_};
            }
        } else if (in_frame_) {
            const auto taken = std::size_t(std::min<std::uint64_t>(payload_left_, bytes.size()));
            const auto piece = bytes.substr(0, taken);
            payload_left_ -= taken;
            bytes.remove_prefix(taken);
            if (block_) {
                return Event{.kind = Event::Kind::Block, .head = head_, .block = piece};
            }
        } else {
            const auto taken = std::min(head_bytes_.size() - head_have_, bytes.size());
            std::copy_n(bytes.data(), taken, head_bytes_.data() + head_have_);
            head_have_ += taken;
            bytes.remove_prefix(taken);
            if (head_have_ < head_bytes_.size()) {
                continue;
            }
            head_have_ = 0;
            const auto& b = head_bytes_;
            head_ = FrameHead{
                .length = std::uint32_t(b[0]) << 16 | std::uint32_t(b[1]) << 8 | b[2],
                .type = b[3],
                .flags = b[4],
                .stream = (std::uint32_t(b[5] & 0x7f) << 24) | std::uint32_t(b[6]) << 16 |
                          std::uint32_t(b[7]) << 8 | b[8],
            };
            in_frame_ = true;
            payload_left_ = head_.length;
            field_have_ = 0;
            field_size_ = 0;
            fields_left_ = 0;
            block_ = head_.type == h2::kHeaders || head_.type == h2::kPushPromise ||
                     head_.type == h2::kContinuation;
            if (head_.type == h2::kSettings && (head_.flags & h2::kAck) == 0) {
                field_size_ = 6;
                // Rounded down: a SETTINGS payload of 20 bytes gives 3 fields, and its last 2
                // bytes are skipped as plain payload.
                fields_left_ = head_.length / 6;
            } else if (head_.type == h2::kWindowUpdate || head_.type == h2::kGoaway) {
                field_size_ = 4;
                fields_left_ = head_.length >= 4 ? 1 : 0;
            }
            return Event{.kind = Event::Kind::Head, .head = head_};
        }
    }
}

}  // namespace velmarin::server
