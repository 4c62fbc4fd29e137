#include "server/front_door/frame_check.hpp"

#include <algorithm>
#include <utility>

namespace velmarin::server {

namespace {

constexpr unsigned char kHeaders = 0x1;
constexpr unsigned char kRstStream = 0x3;
constexpr unsigned char kPushPromise = 0x5;
constexpr unsigned char kContinuation = 0x9;
constexpr unsigned char kEndHeaders = 0x4;

}  // namespace

ResetAllowance::ResetAllowance(const FrameLimits& limits, Clock::time_point now)
    : burst_(limits.reset_burst),
      per_second_(limits.resets_per_second),
      left_(limits.reset_burst),
      counted_(now) {}

double ResetAllowance::left_at(Clock::time_point now) const {
    const std::chrono::duration<double> since = std::max(now, counted_) - counted_;
    return std::min<double>(burst_, left_ + since.count() * per_second_);
}

bool ResetAllowance::take(Clock::time_point now) {
    left_ = left_at(now);
    counted_ = std::max(now, counted_);
    if (left_ < 1) {
        return false;
    }
    left_ -= 1;
    return true;
}

bool ResetAllowance::whole(Clock::time_point now) const {
    return left_at(now) >= burst_;
}

FrameCheck::FrameCheck(FrameLimits limits, std::shared_ptr<ResetAllowance> resets)
    : limits_(limits), resets_(std::move(resets)) {}

std::optional<std::string_view> FrameCheck::feed(std::string_view bytes, Clock::time_point now) {
    while (!bytes.empty() && !fault_) {
        if (preface_left_ > 0) {
            // The connection preface is the transport's to check.
            const auto taken = std::min(preface_left_, bytes.size());
            preface_left_ -= taken;
            bytes.remove_prefix(taken);
        } else if (payload_left_ > 0) {
            const auto taken = std::min<std::uint64_t>(payload_left_, bytes.size());
            payload_left_ -= taken;
            bytes.remove_prefix(std::size_t(taken));
        } else {
            const auto taken = std::min(sizeof head_ - head_have_, bytes.size());
            std::copy_n(bytes.data(), taken, head_ + head_have_);
            head_have_ += taken;
            bytes.remove_prefix(taken);
            if (head_have_ == sizeof head_) {
                head_have_ = 0;
                fault_ = frame_begins(now);
            }
        }
    }
    return fault_;
}

std::optional<std::string_view> FrameCheck::frame_begins(Clock::time_point now) {
    const std::size_t length = std::size_t(head_[0]) << 16 | std::size_t(head_[1]) << 8 | head_[2];
    const unsigned char type = head_[3];
    const unsigned char flags = head_[4];
    payload_left_ = length;

    stream_opened_ = stream_opened_ || type == kHeaders;
    if (type == kHeaders || type == kPushPromise) {
        in_header_block_ = true;
        block_bytes_ = 0;
        block_frames_ = 0;
    }
    if (in_header_block_ && (type == kHeaders || type == kPushPromise || type == kContinuation)) {
        block_bytes_ += length;
        ++block_frames_;
        if (block_bytes_ > limits_.header_block_bytes ||
            block_frames_ > limits_.header_block_frames) {
            return "a header block beyond the size any client sends";
        }
        if ((flags & kEndHeaders) != 0) {
            in_header_block_ = false;
        }
    }

    if (type == kRstStream && !resets_->take(now)) {
        return "streams reset faster than any client resets them";
    }
    return std::nullopt;
}

}  // namespace velmarin::server
