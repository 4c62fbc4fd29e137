#include "server/front_door/frame_check.hpp"

#include <algorithm>
#include <utility>

// The streams open on the connection and the flow-control windows of both sides: what each side
// may still send, and the answers a window holds back.
namespace velmarin::server {

void FrameCheck::client_setting(std::uint16_t id, std::uint32_t value, Clock::time_point now) {
    if (id != h2::kInitialWindowSize) {
        return;
    }
    // The change applies to the windows of the streams already open. The server applies it when
    // it reads the SETTINGS, which may come after some of its DATA read here; the windows agree
    // again once it has, since each is the sum of the same changes.
    const auto change = std::int64_t(value) - initial_window_;
    initial_window_ = value;
    for (auto& stream : streams_) {
        stream.window += change;
        mark(stream, now);
    }
}

void FrameCheck::settle_request_window() {
    auto window = acknowledged_request_window_;
    for (const auto pending : unacknowledged_request_windows_) {
        window = std::max(window, pending);
    }
    const auto change = window - std::exchange(request_window_, window);
    if (change == 0) {
        return;
    }
    for (auto& stream : streams_) {
        stream.request_window += change;
    }
    for (auto& ended : may_trail_) {
        ended.window += change;
    }
}

std::optional<std::string_view> FrameCheck::count_blocked() {
    int blocked = 0;
    if (connection_window_ < limits_.least_initial_window) {
        blocked = answering_;
    } else {
        blocked = int(std::ranges::count_if(streams_, [&](const Stream& s) {
            return s.answering && s.window < limits_.least_initial_window;
        }));
    }
    const int change = blocked - std::exchange(blocked_, blocked);
    return change == 0 ? std::nullopt : ledger_->blocked(*seat_, change);
}

FrameCheck::Stream* FrameCheck::find(std::uint32_t id) {
    const auto found = std::ranges::find(streams_, id, &Stream::id);
    return found == streams_.end() ? nullptr : &*found;
}

void FrameCheck::finish(std::uint32_t id, Clock::time_point now) {
    const auto found = std::ranges::find(streams_, id, &Stream::id);
    if (found == streams_.end()) {
        return;
    }
    if (found->answering) {
        --answering_;
    }
    if (found->request_open) {
        may_trail(id, found->request_window);
    }
    ledger_->finish(*seat_, found->holder);
    let_go_request_bytes(*found);
    streams_.erase(found);
    mark_connection(now);
}

void FrameCheck::let_go_request_bytes(Stream& stream) {
    if (stream.request_bytes != 0) {
        ledger_->count_request_bytes(*seat_, -std::exchange(stream.request_bytes, 0));
    }
}

void FrameCheck::mark(Stream& stream, Clock::time_point now) const {
    // A window below the least a stream may start with lets no answer of note through: one
    // granted a few bytes at a time is as stuck as one granted nothing.
    const bool blocked = stream.answering && stream.window < limits_.least_initial_window;
    if (!blocked) {
        stream.blocked_since.reset();
    } else if (!stream.blocked_since) {
        stream.blocked_since = now;
    }
}

void FrameCheck::mark_connection(Clock::time_point now) {
    const bool blocked = answering_ > 0 && connection_window_ < limits_.least_initial_window;
    if (!blocked) {
        connection_blocked_since_.reset();
    } else if (!connection_blocked_since_) {
        connection_blocked_since_ = now;
    }
}

}  // namespace velmarin::server
