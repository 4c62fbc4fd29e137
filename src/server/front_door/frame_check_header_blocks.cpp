#include "server/front_door/frame_check.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "server/front_door/frame_check_reasons.hpp"

// Header blocks: their frames in order, their size and time, their decoding, and the pause of
// reading while the payer of their bytes is in debt.
namespace velmarin::server {

using namespace frame_check_detail;

std::optional<std::string_view> FrameCheck::header_block_head(const FrameHead& head,
                                                              Clock::time_point now) {
    const bool starts = head.type == h2::kHeaders || head.type == h2::kPushPromise;
    if (head.type == h2::kPushPromise || (in_header_block_ && head.type != h2::kContinuation) ||
        (!in_header_block_ && head.type == h2::kContinuation)) {
        // The transport ends the connection for these; the header table would no longer be the
        // transport's.
        return kOutOfOrder;
    }
    if (starts) {
        in_header_block_ = true;
        block_stream_ = head.stream;
        block_bytes_ = 0;
        block_frames_ = 0;
        block_started_ = now;
    }
    if (!in_header_block_) {
        return std::nullopt;
    }
    if (now - block_started_ >= limits_.header_block_time) {
        return kUnfinishedBlock;
    }
    block_bytes_ += head.length;
    ++block_frames_;
    if (block_bytes_ > limits_.header_block_bytes || block_frames_ > limits_.header_block_frames) {
        return kBlockTooLarge;
    }
    frame_length_ = head.length;
    frame_at_ = 0;
    fragment_begin_ = 0;
    fragment_end_ = head.length;
    if (head.type == h2::kHeaders) {
        // The transport reads a padded block's pad length and padding as header fields: no
        // client pads, and what the gate decoded would not be what the transport does.
        if ((head.flags & h2::kPadded) != 0) {
            return kPadded;
        }
        if ((head.flags & h2::kPriority) != 0) {
            fragment_begin_ += 5;
        }
    }
    if (!decoder_) {
        decoder_ = std::make_unique<HeaderDecoder>();
        decoder_->table_size(table_size_);
    }
    return std::nullopt;
}

void FrameCheck::header_block_piece(std::string_view piece) {
    if (!in_header_block_ || !decoder_ || decoded_ahead(block_stream_)) {
        return;
    }
    if (!fragment_end_ && frame_at_ == 0 && !piece.empty()) {
        // The pad length comes first; a frame it does not fit is found at the frame's end.
        fragment_end_ = std::uint32_t(std::uint8_t(piece[0]));
        fragment_end_ = frame_length_ >= *fragment_end_ ? frame_length_ - *fragment_end_ : 0;
    }
    const std::uint32_t from = frame_at_;
    frame_at_ += std::uint32_t(piece.size());
    const auto end = fragment_end_.value_or(0);
    const auto begin = std::max(from, fragment_begin_);
    const auto stop = std::min(frame_at_, end);
    if (begin < stop && !decoder_failed_) {
        decoder_failed_ = !decoder_->feed(piece.substr(begin - from, stop - begin), false);
    }
}

std::optional<std::string_view> FrameCheck::header_block_end(const FrameHead& head,
                                                             Clock::time_point now,
                                                             std::string& pass) {
    if (!in_header_block_ || fragment_begin_ > fragment_end_.value_or(0)) {
        return kOutOfOrder;
    }
    if ((head.flags & h2::kEndHeaders) == 0) {
        return std::nullopt;
    }
    in_header_block_ = false;
    if (decoded_ahead(block_stream_)) {
        if (!std::exchange(decoded_ahead_, std::nullopt)->second) {
            return kBadBlock;
        }
    } else if (decoder_failed_ || !decoder_->feed({}, true)) {
        return kBadBlock;
    }
    // The transport ends the connection, without a word, for a header list larger than it
    // announced it takes.
    if (max_header_list_ && decoder_->list_size() > *max_header_list_) {
        return kBlockTooLarge;
    }
    pay_for_block(now);
    if (!held_) {
        return std::nullopt;
    }
    return decide(now, pass);
}

void FrameCheck::pay_for_block(Clock::time_point now) {
    ledger_->pay_header_bytes(*seat_, block_bytes_, now);
    if (const auto wait = ledger_->header_wait(*seat_, now); wait > Clock::duration::zero()) {
        paused_until_ = now + wait;
    }
}

bool FrameCheck::resume_reading(Clock::time_point now) {
    if (!paused_until_ || now < *paused_until_) {
        return !paused_until_;
    }
    // The payer's other connections may have run it into debt again meanwhile.
    if (const auto wait = ledger_->header_wait(*seat_, now); wait > Clock::duration::zero()) {
        paused_until_ = now + wait;
        return false;
    }
    if (paced_) {
        // The workstation's other connections may have taken the opening meanwhile.
        const auto& opens = *held_->workstation->opens;
        if (!opens.has(now)) {
            paused_until_ = now + opens.until_one(now);
            return false;
        }
    }
    paused_until_.reset();
    return true;
}

}  // namespace velmarin::server
