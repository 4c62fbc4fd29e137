#include "server/front_door/frame_check.hpp"

#include <algorithm>
#include <vector>

#include "server/front_door/frame_check_reasons.hpp"

// The limits of time, looked at once a second: streams that waited or ran too long, answers held
// back too long, who holds each stream now, and the streams that give way to a newcomer.
namespace velmarin::server {

using namespace frame_check_detail;

std::optional<std::string_view> FrameCheck::due(Clock::time_point now, std::string& pass) {
    if (fault_) {
        return fault_;
    }
    if (seat_->cut_off) {
        return fail(*seat_->cut_off);
    }
    if (in_header_block_ && now - block_started_ >= limits_.header_block_time) {
        return fail(kUnfinishedBlock);
    }
    if (waits() && now - waiting_since_ >= limits_.hold_limit) {
        waiting_stream_ = 0;
        if (std::exchange(paced_, false)) {
            // Read again once whatever its payer owes for header bytes is paid.
            paused_until_ = now;
        }
        ledger_->stop_waiting(*seat_);
        if (const auto fault = refuse_held(kWaitedTooLong, now, pass)) {
            return fail(*fault);
        }
    }
    send_due_answers(now);
    settle_holders(now);
    if (const auto fault = reset_quiet_requests(now, pass)) {
        return fail(*fault);
    }
    const auto too_long = [&](const std::optional<Clock::time_point>& since) {
        return since && now - *since >= limits_.stall_limit;
    };
    if (too_long(connection_blocked_since_) ||
        std::ranges::any_of(streams_, [&](const Stream& s) { return too_long(s.blocked_since); })) {
        return fail(kStalled);
    }
    return std::nullopt;
}

std::optional<FrameCheck::Clock::time_point> FrameCheck::next_answer() const {
    if (deferred_answers_.empty()) {
        return std::nullopt;
    }
    return std::ranges::min_element(deferred_answers_, {}, &Deferred::at)->at;
}

void FrameCheck::send_due_answers(Clock::time_point now) {
    // The answers whose back-off has ended, in the order their streams came.
    std::erase_if(deferred_answers_, [&](Deferred& answer) {
        if (answer.at > now) {
            return false;
        }
        to_client_.append(answer.frames);
        return true;
    });
}

void FrameCheck::settle_holders(Clock::time_point now) {
    seat_->drop_ended(now);
    // A stream opened without a token before the connection's first call with one becomes the
    // workstation's once its token stands there: a channel opens its Watch as soon as its
    // Authenticate has answered, before the first call that carries the token it got.
    const auto carried = seat_->workstation(now);
    // A call whose request has ended runs on, but it is its workstation's no longer than a token
    // of the workstation stands on the connection.
    for (auto& stream : streams_) {
        if (!stream.workstation) {
            stream.workstation = carried;
        }
        stream.holder = ledger_->recount(*seat_, stream.workstation.get(), stream.holder, now);
        // A workstation's stream is weighed with its workstation's, never with strangers'.
        if (stream.holder != nullptr) {
            let_go_request_bytes(stream);
        }
    }
}

std::optional<std::string_view> FrameCheck::reset_quiet_requests(Clock::time_point now,
                                                                 std::string& pass) {
    std::vector<std::uint32_t> overdue_ones;
    for (const auto& stream : streams_) {
        if (stream.request_open && overdue(stream, now)) {
            overdue_ones.push_back(stream.id);
        }
    }
    for (const auto id : overdue_ones) {
        const auto* stream = find(id);
        const bool strangers = !stream->workstation;
        reset_both_ways(id, kQuiet, now);
        // A reset of the gate's for a request without a token that never ends counts as its
        // client's; a workstation's request that went quiet is its own business.
        if (strangers) {
            if (const auto fault = ledger_->reset(*seat_, nullptr, now)) {
                return fault;
            }
        }
    }
    pass_resets(pass);
    return std::nullopt;
}

bool FrameCheck::overdue(const Stream& stream, Clock::time_point now) const {
    if (now - stream.heard >= limits_.idle_request_limit) {
        return true;
    }
    // A request that opened with an accepted token keeps a workstation's limit.
    if (stream.workstation) {
        return false;
    }
    switch (stream.request) {
        case Request::Unary:
            return now - stream.opened >= limits_.free_request_limit;
        case Request::Pairing:
            return now - stream.opened >= limits_.open_request_limit;
        case Request::Reflection:
            return now - stream.heard >= limits_.open_request_limit;
    }
    return false;
}

std::optional<FrameCheck::Clock::time_point> FrameCheck::give_way(const Allowance* holder,
                                                                  Clock::time_point now) {
    const Stream* oldest = nullptr;
    for (const auto& stream : streams_) {
        if (stream.holder == holder &&
            (oldest == nullptr || stream.request_open > oldest->request_open ||
             (stream.request_open == oldest->request_open && stream.opened < oldest->opened))) {
            oldest = &stream;
        }
    }
    if (oldest == nullptr) {
        return std::nullopt;
    }
    const auto opened = oldest->opened;
    reset_both_ways(oldest->id, kGaveWay, now);
    return opened;
}

bool FrameCheck::give_up_request_bytes(Clock::time_point now) {
    const Stream* oldest = nullptr;
    for (const auto& stream : streams_) {
        if (stream.request_bytes > 0 &&
            (oldest == nullptr || stream.request_open > oldest->request_open ||
             (stream.request_open == oldest->request_open && stream.opened < oldest->opened))) {
            oldest = &stream;
        }
    }
    if (oldest == nullptr) {
        return false;
    }
    // Its call began in the transport: told ENHANCE_YOUR_CALM, its client sees it refused for want
    // of room (RESOURCE_EXHAUSTED), not retried at once as a stream never begun would be.
    reset_both_ways(oldest->id, kHeldRequestBytes, now, h2::kEnhanceYourCalm);
    shed_ = true;
    return true;
}

void FrameCheck::reset_both_ways(std::uint32_t id, std::string_view reason, Clock::time_point now,
                                 std::uint32_t code) {
    finish(id, now);
    resets_for_transport_.push_back(id);
    to_client_.append(rst_stream_frame(id, code));
    refusal_ = reason;
}

void FrameCheck::pass_resets(std::string& pass) {
    // Only between two of the client's frames, and not inside a block held back.
    if (resets_for_transport_.empty() || !client_reader_.between_frames() || held_) {
        return;
    }
    for (const auto id : resets_for_transport_) {
        pass.append(rst_stream_frame(id, h2::kCancel));
    }
    resets_for_transport_.clear();
}

}  // namespace velmarin::server
