#include "server/front_door/frame_check.hpp"

#include "server/front_door/frame_check_reasons.hpp"

// The frames that open nothing: what each costs against the connection's allowance, and the
// shapes and settings no client sends.
namespace velmarin::server {

using namespace frame_check_detail;

std::optional<FrameCheck::Charge> FrameCheck::control_charge(const FrameHead& head,
                                                             const Stream* stream) const {
    const double payload = double((head.length + 1023) / 1024);
    const double ack_owed = (head.flags & h2::kAck) == 0 ? 1 : 0;
    switch (head.type) {
        case h2::kData:
            // A request's message, or its end.
            if (stream != nullptr && stream->request_open &&
                (head.length > 0 || (head.flags & h2::kEndStream) != 0)) {
                return std::nullopt;
            }
            return Charge{.units = 1 + payload, .reason = kDataFlood};
        case h2::kHeaders:
        case h2::kContinuation:
        case h2::kPushPromise:
        case h2::kRstStream:
            // Counted as header bytes and resets.
            return std::nullopt;
        case h2::kSettings:
            return Charge{.units = 1 + ack_owed + double(head.length / 6),
                          .reason = kSettingsFlood};
        case h2::kPing:
            return Charge{.units = 1 + ack_owed + payload, .reason = kPingFlood};
        case h2::kWindowUpdate:
            return Charge{.units = 1, .reason = kWindowFlood};
        case h2::kPriorityFrame:
            return Charge{.units = 1, .reason = kPriorityFlood};
        default:
            return Charge{.units = 1 + payload, .reason = kUselessFlood};
    }
}

std::optional<std::string_view> FrameCheck::misshapen(const FrameHead& head) const {
    // What the transport would end the connection for without a word, ended by the gate with
    // its reason: frames larger than the server takes, frames of a fixed size that are not, and
    // frames on a stream their kind never goes on (RFC 9113, sections 4.2 and 6).
    if (head.length > max_frame_size_) {
        return kFrameSize;
    }
    const bool on_connection = head.stream == 0;
    switch (head.type) {
        case h2::kSettings:
            if (head.length % 6 != 0 || ((head.flags & h2::kAck) != 0 && head.length != 0)) {
                return kFrameSize;
            }
            return on_connection ? std::nullopt : std::optional(kOutOfOrder);
        case h2::kPing:
            if (head.length != 8) {
                return kFrameSize;
            }
            return on_connection ? std::nullopt : std::optional(kOutOfOrder);
        case h2::kGoaway:
            return on_connection ? std::nullopt : std::optional(kOutOfOrder);
        case h2::kWindowUpdate:
            return head.length != 4 ? std::optional(kFrameSize) : std::nullopt;
        case h2::kRstStream:
            if (head.length != 4) {
                return kFrameSize;
            }
            return on_connection ? std::optional(kOutOfOrder) : std::nullopt;
        case h2::kPriorityFrame:
            if (head.length != 5) {
                return kFrameSize;
            }
            return on_connection ? std::optional(kOutOfOrder) : std::nullopt;
        case h2::kData:
            return on_connection ? std::optional(kOutOfOrder) : std::nullopt;
        default:
            return std::nullopt;
    }
}

std::optional<std::string_view> FrameCheck::bad_setting(std::uint16_t id,
                                                        std::uint32_t value) const {
    constexpr std::uint16_t kEnablePush = 0x2;
    constexpr std::uint32_t kLargestFrame = (1 << 24) - 1;
    if ((id == kEnablePush && value > 1) ||
        (id == h2::kMaxFrameSize && (value < 16384 || value > kLargestFrame))) {
        return kBadSetting;
    }
    if (id == h2::kInitialWindowSize && value > kLargestWindow) {
        return kWindowOverflow;
    }
    return std::nullopt;
}

}  // namespace velmarin::server
