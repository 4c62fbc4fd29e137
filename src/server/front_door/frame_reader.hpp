#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmarin::server {

// HTTP/2 frame types and flags the relay reads.
namespace h2 {
inline constexpr std::uint8_t kData = 0x0;
inline constexpr std::uint8_t kHeaders = 0x1;
inline constexpr std::uint8_t kRstStream = 0x3;
inline constexpr std::uint8_t kSettings = 0x4;
inline constexpr std::uint8_t kPushPromise = 0x5;
inline constexpr std::uint8_t kGoaway = 0x7;
inline constexpr std::uint8_t kWindowUpdate = 0x8;
inline constexpr std::uint8_t kContinuation = 0x9;
inline constexpr std::uint8_t kEndStream = 0x1;
inline constexpr std::uint8_t kAck = 0x1;
inline constexpr std::uint8_t kEndHeaders = 0x4;
inline constexpr std::uint16_t kInitialWindowSize = 0x4;
}  // namespace h2

struct FrameHead {
    std::uint32_t length = 0;
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
};

// Splits the bytes of one direction of an HTTP/2 connection into frame heads, and hands over the
// few payload fields the relay reads: each setting of a SETTINGS frame (6 bytes), the increment of
// a WINDOW_UPDATE and the last stream of a GOAWAY (4 bytes). Every other payload byte is skipped
// unread, however the bytes are split.
class FrameReader {
  public:
    struct Event {
        FrameHead head;
        // A field of the frame's payload; none for the frame's head itself.
        std::optional<std::array<std::uint8_t, 6>> field;
    };

    // `preface`: bytes to skip before the first frame (the client's connection preface).
    explicit FrameReader(std::size_t preface) : preface_left_(preface) {}

    // Takes bytes from the front of `bytes` until one event is complete; none once they are all
    // taken without completing one.
    std::optional<Event> next(std::string_view& bytes);

  private:
    std::size_t preface_left_;
    std::array<std::uint8_t, 9> head_bytes_{};
    std::size_t head_have_ = 0;
    FrameHead head_;
    std::uint64_t payload_left_ = 0;
    std::size_t field_size_ = 0;
    std::uint32_t fields_left_ = 0;
    std::array<std::uint8_t, 6> field_{};
    std::size_t field_have_ = 0;
};

}  // namespace velmarin::server
