/*
 * Walks a client's bytes frame by frame, however reads cut them, and passes on all but the first
 * empty SETTINGS acknowledgement on stream 0. Once that is dropped, later bytes are appended
 * without being parsed.
 */
#include "server/front_door/settings_ack_drop.hpp"

#include <algorithm>
#include <cstdint>

#include "server/front_door/frame_reader.hpp"

namespace velmarin::server {

void SettingsAckDrop::pass(std::string_view bytes, std::string& out) {
    const auto copy = [&](std::size_t& left) {
        const auto n = std::min(left, bytes.size());
        out.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        left -= n;
    };
    while (owed_ && !bytes.empty()) {
        if (preface_left_ > 0) {
            copy(preface_left_);
            continue;
        }
        if (payload_left_ > 0) {
            copy(payload_left_);
            continue;
        }
        // With 4 of the 9 head bytes kept from the last read, this takes at most 5 more. None of
        // them reach `out` before the head is whole, since it may have to be dropped.
        const auto n = std::min(kHeadSize - head_have_, bytes.size());
        std::copy_n(bytes.begin(), n, head_.begin() + std::ptrdiff_t(head_have_));
        head_have_ += n;
        bytes.remove_prefix(n);
        if (head_have_ < kHeadSize) {
            break;
        }
        head_have_ = 0;
        // Through uint8_t first: where char is signed, 0xff would otherwise widen to a huge
        // size_t.
        const auto byte = [&](std::size_t at) { return std::size_t(std::uint8_t(head_[at])); };
        const auto length = byte(0) << 16 | byte(1) << 8 | byte(2);
        // Only an empty one on the connection: anything else is the frame check's to judge.
        const bool ack = byte(3) == h2::kSettings && (byte(4) & h2::kAck) != 0 && length == 0 &&
                         (byte(5) & 0x7f) == 0 && byte(6) == 0 && byte(7) == 0 && byte(8) == 0;
        if (ack) {
            // Ends the loop, so what follows the acknowledgement in this read goes out by the
            // append below.
            owed_ = false;
        } else {
            out.append(head_.data(), kHeadSize);
            payload_left_ = length;
        }
    }
    out.append(bytes);
}

}  // namespace velmarin::server
