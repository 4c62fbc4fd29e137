#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace velmarin::server {

// What a client may send on one HTTP/2 connection before it is cut off.
struct FrameLimits {
    // A header block (HEADERS or PUSH_PROMISE and its CONTINUATIONs), as sent: far above the
    // metadata the server takes (8 KiB once decoded), which compression only makes smaller.
    std::size_t header_block_bytes = 64 * 1024;
    // Frames in one header block: a client splits one only at the frame size, 16 KiB.
    int header_block_frames = 16;
    // Streams the client may reset at once, and how many more each second gives back: a client
    // cancels a call now and then, never hundreds a second.
    int reset_burst = 1000;
    int resets_per_second = 33;
};

// The streams one client address may still reset, shared by all its connections: a flood that
// reconnects starts with no more than it had.
class ResetAllowance {
  public:
    using Clock = std::chrono::steady_clock;

    ResetAllowance(const FrameLimits& limits, Clock::time_point now);
    // Takes one reset; false when none was left.
    bool take(Clock::time_point now);
    // Whether it has come back whole, as one that was never touched.
    bool whole(Clock::time_point now) const;

  private:
    double left_at(Clock::time_point now) const;

    int burst_;
    int per_second_;
    double left_;
    Clock::time_point counted_;
};

// Reads the frames a client sends, ahead of the gRPC transport, and says when the connection must
// be closed: the transport buffers a header block of any length, and keeps starting calls for
// streams the client resets as soon as it opens them, both without bound.
class FrameCheck {
  public:
    using Clock = std::chrono::steady_clock;

    // `resets`: the allowance of the client's address.
    FrameCheck(FrameLimits limits, std::shared_ptr<ResetAllowance> resets);

    // Takes the next bytes from the client. Nothing while they are within the limits; once they
    // are not, the reason, for the log, and the same reason for all that follows.
    std::optional<std::string_view> feed(std::string_view bytes, Clock::time_point now);
    // Whether the client has opened a stream (sent HEADERS) yet.
    bool stream_opened() const { return stream_opened_; }

  private:
    std::optional<std::string_view> frame_begins(Clock::time_point now);

    FrameLimits limits_;
    std::size_t preface_left_ = 24;
    unsigned char head_[9] = {};
    std::size_t head_have_ = 0;
    std::uint64_t payload_left_ = 0;
    bool in_header_block_ = false;
    std::size_t block_bytes_ = 0;
    int block_frames_ = 0;
    std::shared_ptr<ResetAllowance> resets_;
    bool stream_opened_ = false;
    std::optional<std::string_view> fault_;
};

}  // namespace velmarin::server
