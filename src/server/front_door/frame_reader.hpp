#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmarin::server {

// HTTP/2 frame types, flags, settings and error codes the gate reads or writes.
namespace h2 {
inline constexpr std::uint8_t kData = 0x0;
inline constexpr std::uint8_t kHeaders = 0x1;
inline constexpr std::uint8_t kPriorityFrame = 0x2;
inline constexpr std::uint8_t kRstStream = 0x3;
inline constexpr std::uint8_t kSettings = 0x4;
inline constexpr std::uint8_t kPushPromise = 0x5;
inline constexpr std::uint8_t kPing = 0x6;
inline constexpr std::uint8_t kGoaway = 0x7;
inline constexpr std::uint8_t kWindowUpdate = 0x8;
inline constexpr std::uint8_t kContinuation = 0x9;
inline constexpr std::uint8_t kEndStream = 0x1;
inline constexpr std::uint8_t kAck = 0x1;
inline constexpr std::uint8_t kEndHeaders = 0x4;
inline constexpr std::uint8_t kPadded = 0x8;
inline constexpr std::uint8_t kPriority = 0x20;
inline constexpr std::uint16_t kHeaderTableSize = 0x1;
inline constexpr std::uint16_t kInitialWindowSize = 0x4;
inline constexpr std::uint16_t kMaxFrameSize = 0x5;
inline constexpr std::uint16_t kMaxConcurrentStreams = 0x3;
inline constexpr std::uint32_t kNoError = 0x0;
inline constexpr std::uint32_t kProtocolError = 0x1;
inline constexpr std::uint32_t kFlowControlError = 0x3;
inline constexpr std::uint32_t kStreamClosed = 0x5;
inline constexpr std::uint32_t kFrameSizeError = 0x6;
inline constexpr std::uint32_t kRefusedStream = 0x7;
inline constexpr std::uint32_t kCancel = 0x8;
inline constexpr std::uint32_t kCompressionError = 0x9;
inline constexpr std::uint32_t kEnhanceYourCalm = 0xb;
}  // namespace h2

struct FrameHead {
    std::uint32_t length = 0;
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
};

// Splits the bytes of one direction of an HTTP/2 connection into frames, and hands over what the
// gate reads of them: each frame's head; each setting of a SETTINGS frame (6 bytes), the increment
// of a WINDOW_UPDATE and the last stream of a GOAWAY (4 bytes); the payload of header blocks
// (HEADERS, PUSH_PROMISE, CONTINUATION), in pieces as the bytes come; and the end of each frame.
// Every other payload byte is skipped unread, however the bytes are split.
class FrameReader {
  public:
    struct Event {
        enum class Kind { Head, Field, Block, End };
        Kind kind = Kind::Head;
        FrameHead head;
        // With Field.
        std::array<std::uint8_t, 6> field{};
        // With Block: a piece of the frame's payload, inside the bytes given to next().
        std::string_view block;
    };

    // `preface`: bytes to skip before the first frame (the client's connection preface).
    explicit FrameReader(std::size_t preface) : preface_left_(preface) {}

    // Takes bytes from the front of `bytes` until one event is complete; none once they are all
    // taken without completing one.
    std::optional<Event> next(std::string_view& bytes);
    // Whether the bytes taken so far end between two frames.
    bool between_frames() const { return preface_left_ == 0 && head_have_ == 0 && !in_frame_; }
    // The bytes of the frame not yet ended that were taken so far (its head included).
    std::size_t taken_of_frame() const {
        return in_frame_ ? 9 + std::size_t(head_.length - payload_left_) : head_have_;
    }

  private:
    std::size_t preface_left_;
    std::array<std::uint8_t, 9> head_bytes_{};
    std::size_t head_have_ = 0;
    FrameHead head_;
    // A head has been read and its End not yet given.
    bool in_frame_ = false;
    bool block_ = false;
    std::uint64_t payload_left_ = 0;
    std::size_t field_size_ = 0;
    std::uint32_t fields_left_ = 0;
    std::array<std::uint8_t, 6> field_{};
    std::size_t field_have_ = 0;
};

}  // namespace velmarin::server
