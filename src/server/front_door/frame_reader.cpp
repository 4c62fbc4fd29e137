#include "server/front_door/frame_reader.hpp"

#include <algorithm>

namespace velmarin::server {

std::optional<FrameReader::Event> FrameReader::next(std::string_view& bytes) {
    while (!bytes.empty()) {
        if (preface_left_ > 0) {
            // The connection preface is the transport's to check.
            const auto taken = std::min(preface_left_, bytes.size());
            preface_left_ -= taken;
            bytes.remove_prefix(taken);
        } else if (payload_left_ > 0 && fields_left_ > 0) {
            const auto taken =
                std::min({field_size_ - field_have_, bytes.size(), std::size_t(payload_left_)});
            std::copy_n(bytes.data(), taken, field_.data() + field_have_);
            field_have_ += taken;
            payload_left_ -= taken;
            bytes.remove_prefix(taken);
            if (field_have_ == field_size_) {
                field_have_ = 0;
                --fields_left_;
                return Event{.head = head_, .field = field_};
            }
        } else if (payload_left_ > 0) {
            const auto taken = std::min<std::uint64_t>(payload_left_, bytes.size());
            payload_left_ -= taken;
            bytes.remove_prefix(std::size_t(taken));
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
            payload_left_ = head_.length;
            field_have_ = 0;
            field_size_ = 0;
            fields_left_ = 0;
            if (head_.type == h2::kSettings && (head_.flags & h2::kAck) == 0) {
                field_size_ = 6;
                fields_left_ = head_.length / 6;
            } else if (head_.type == h2::kWindowUpdate || head_.type == h2::kGoaway) {
                field_size_ = 4;
                fields_left_ = head_.length >= 4 ? 1 : 0;
            }
            return Event{.head = head_, .field = std::nullopt};
        }
    }
    return std::nullopt;
}

}  // namespace velmarin::server
