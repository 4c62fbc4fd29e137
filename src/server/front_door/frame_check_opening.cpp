#include "server/front_door/frame_check.hpp"

#include <grpcpp/support/status.h>

#include <algorithm>
#include <utility>

#include "server/front_door/early_answer.hpp"
#include "server/front_door/frame_check_reasons.hpp"
#include "services/bearer.hpp"
#include "services/share_refusals.hpp"

// A new stream whose header block is whole: whose token it carries, and whether it opens now,
// waits for an opening, or is refused.
namespace velmarin::server {

using namespace frame_check_detail;

namespace {

constexpr std::string_view kPairPath = "/velmarin.v1.Pairing/Pair";
constexpr std::string_view kReflectionPath =
    "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";
constexpr std::string_view kHealthService = "/grpc.health.v1.Health/";

// A stream a client never opens (an even one), on which the transport decodes a header block, so
// its header table stays the client's, and starts nothing.
constexpr std::uint32_t kNoStream = 2;

// `frames`, whole frames of one header block, moved to stream `stream`.
std::string moved_to(std::string frames, std::uint32_t stream) {
    for (std::size_t at = 0; at + 9 <= frames.size();) {
        const auto length = std::size_t(std::uint8_t(frames[at])) << 16 |
                            std::size_t(std::uint8_t(frames[at + 1])) << 8 |
                            std::uint8_t(frames[at + 2]);
        frames[at + 5] = char((stream >> 24) & 0x7f);
        frames[at + 6] = char(stream >> 16);
        frames[at + 7] = char(stream >> 8);
        frames[at + 8] = char(stream);
        at += 9 + length;
    }
    return frames;
}

}  // namespace

std::optional<std::string_view> FrameCheck::decide(Clock::time_point now, std::string& pass) {
    if (const auto& authorization = decoder_->authorization()) {
        const auto token = services::bearer_token(*authorization);
        if (token && !token->empty()) {
            auto cached = ledger_->tokens().cached(*token, now);
            if (!cached && ledger_->may_check_token(*seat_, now)) {
                cached = ledger_->tokens().check(*token, now);
                if (*cached) {
                    ledger_->check_accepted(*seat_, now);
                }
            }
            if (!cached) {
                held_->unchecked_token.emplace(*token);
            } else if (*cached) {
                hold_for(**cached, now);
            } else {
                ledger_->check_refused(*seat_, now);
            }
        }
    }
    // A workstation's connection is its own while its token holds: its calls without a token
    // (the health check on a workstation's channel) count against it, not against its address.
    if (!held_->workstation && !held_->unchecked_token) {
        held_->workstation = seat_->workstation(now);
    }
    if (const auto& path = decoder_->path()) {
        held_->request = *path == kPairPath         ? Request::Pairing
                         : *path == kReflectionPath ? Request::Reflection
                                                    : Request::Unary;
    }
    if (std::cmp_greater_equal(streams_.size(), limits_.streams_per_connection)) {
        return refuse_held(kConnectionFull, now, pass);
    }
    // A delivery its workstation's share refused lately for the same recipient is told so again
    // before its request is read. The recipient is in the request: only when its message came
    // whole with the header block does the gate know it.
    if (const auto& path = decoder_->path();
        held_->workstation && path && *path == services::kRelayDeliverPath) {
        if (const auto recipient = delivery_recipient(following_, held_->id)) {
            auto asked = services::ShareRefusals::ask(
                {.subject = held_->workstation->subject, .method = *path, .recipient = *recipient},
                now);
            if (asked.standing) {
                answer_held(asked.standing->sentence, asked.standing->until, now, pass);
                return std::nullopt;
            }
            held_->tried = std::move(asked.going_on);
        }
    }
    if (!held_->workstation) {
        // Without a token accepted, the stream needs an opening first. From a standing address
        // it opens at the address's own rate, but for a health call before the connection's
        // first call with a token past a new channel's first few (the ledger's to say): that
        // Watch is its workstation's once the connection, read ahead while the Watch waits its
        // turn, shows the token.
        const auto& path = decoder_->path();
        const bool early_health =
            seat_->carried.empty() && path && path->starts_with(kHealthService);
        const auto opening = ledger_->take_opening(*seat_, now, seat_->standing && !early_health);
        if (!opening) {
            return opening.error();
        }
        if (!*opening) {
            waiting_stream_ = held_->id;
            waiting_since_ = now;
            ahead_.reset();
            if (!held_->unchecked_token) {
                ahead_.emplace();
                ahead_->reader = client_reader_;
            }
            return std::nullopt;
        }
    } else if (auto& opens = held_->workstation->opens; opens && !opens->take(now)) {
        waiting_stream_ = held_->id;
        waiting_since_ = now;
        paced_ = true;
        const auto next = now + opens->until_one(now);
        paused_until_ = std::max(paused_until_.value_or(next), next);
        return std::nullopt;
    }
    return open_held(now, pass);
}

bool FrameCheck::look_ahead(std::string_view unread, Clock::time_point now) {
    if (!looks_ahead()) {
        return false;
    }
    auto& ahead = *ahead_;
    auto rest = unread.substr(std::min(ahead.scanned, unread.size()));
    std::optional<TokenCache::Bearer> bearer;
    while (!ahead.done) {
        const auto event = ahead.reader.next(rest);
        if (!event) {
            break;
        }
        const auto& head = event->head;
        switch (event->kind) {
            case FrameReader::Event::Kind::Head:
                ahead.in_block_frame = false;
                if (head.type == h2::kHeaders && ahead.stream == 0 && opens_new_stream(head) &&
                    (head.flags & h2::kPadded) == 0) {
                    ahead.stream = head.stream;
                    ahead.priority = (head.flags & h2::kPriority) != 0;
                    ahead.in_block_frame = true;
                } else if (head.type == h2::kContinuation && ahead.stream != 0 &&
                           head.stream == ahead.stream) {
                    ahead.priority = false;
                    ahead.in_block_frame = true;
                } else if (ahead.stream != 0 || head.type == h2::kHeaders ||
                           head.type == h2::kContinuation || head.type == h2::kPushPromise) {
                    // Frames no client sends there, or another block first (trailers): read in
                    // their turn, as always.
                    ahead.done = true;
                }
                ahead.frame.clear();
                break;
            case FrameReader::Event::Kind::Block:
                if (ahead.in_block_frame) {
                    ahead.frame.append(event->block);
                }
                break;
            case FrameReader::Event::Kind::End:
                if (!ahead.in_block_frame) {
                    break;
                }
                if (ahead.priority && ahead.frame.size() < 5) {
                    ahead.done = true;
                    break;
                }
                ahead.block.append(std::string_view(ahead.frame).substr(ahead.priority ? 5 : 0));
                if (ahead.block.size() > limits_.header_block_bytes) {
                    ahead.done = true;
                } else if ((head.flags & h2::kEndHeaders) != 0) {
                    ahead.done = true;
                    bearer = decode_ahead(now);
                }
                break;
            case FrameReader::Event::Kind::Field:
                break;
        }
    }
    ahead.scanned = unread.size() - rest.size();
    if (!bearer) {
        return false;
    }
    // The waiting stream is the workstation's now, and takes its openings.
    ledger_->stop_waiting(*seat_);
    hold_for(*bearer, now);
    ahead_.reset();
    if (auto& opens = held_->workstation->opens; opens && !opens->take(now)) {
        paced_ = true;
        const auto next = now + opens->until_one(now);
        paused_until_ = std::max(paused_until_.value_or(next), next);
    }
    return true;
}

std::optional<TokenCache::Bearer> FrameCheck::decode_ahead(Clock::time_point now) {
    const bool decoded = decoder_ && !decoder_failed_ && decoder_->feed(ahead_->block, false) &&
                         decoder_->feed({}, true);
    decoded_ahead_.emplace(ahead_->stream, decoded);
    if (!decoded || !decoder_->authorization()) {
        return std::nullopt;
    }
    const auto token = services::bearer_token(*decoder_->authorization());
    if (!token || token->empty()) {
        return std::nullopt;
    }
    // Checked as the stream's own decision would check it, which then finds it cached; a token
    // refused is counted then.
    auto cached = ledger_->tokens().cached(*token, now);
    if (!cached && ledger_->may_check_token(*seat_, now)) {
        cached = ledger_->tokens().check(*token, now);
        if (*cached) {
            ledger_->check_accepted(*seat_, now);
        }
    }
    if (!cached || !*cached) {
        return std::nullopt;
    }
    return **cached;
}

std::optional<std::string_view> FrameCheck::open_held(Clock::time_point now, std::string& pass) {
    if (held_->unchecked_token) {
        if (const auto bearer = ledger_->tokens().check(*held_->unchecked_token, now)) {
            hold_for(*bearer, now);
        } else {
            ledger_->check_refused(*seat_, now);
        }
    }
    const auto holder = ledger_->count_in(*seat_, held_->workstation.get(), now);
    if (!holder) {
        return refuse_held(holder.error(), now, pass);
    }
    last_passed_stream_ = held_->id;
    streams_.push_back(Stream{.id = held_->id,
                              .window = initial_window_,
                              .request_window = request_window_,
                              .workstation = std::move(held_->workstation),
                              .holder = *holder,
                              .request_open = !held_->end_stream,
                              .request = held_->request,
                              .opened = now,
                              .heard = now,
                              .tried = std::move(held_->tried)});
    pass.append(held_bytes_);
    held_bytes_.clear();
    held_.reset();
    mark_connection(now);
    if (*holder != nullptr) {
        settle_holders(now);
    }
    return std::nullopt;
}

std::optional<std::string_view> FrameCheck::refuse_held(std::string_view reason,
                                                        Clock::time_point now, std::string& pass) {
    // The transport reads the block, so its header table stays the client's, on a stream of its
    // own: on the refused stream's, gRPC would start a call and queue it, cancelled or not, until
    // one of its threads took it, and a client refused again and again filled that queue with
    // some 14 KB a call faster than the threads emptied it.
    pass.append(moved_to(std::move(held_bytes_), kNoStream));
    held_bytes_.clear();
    to_client_.append(rst_stream_frame(held_->id, h2::kRefusedStream));
    refusal_ = reason;
    last_passed_stream_ = held_->id;
    if (!held_->end_stream) {
        may_trail(held_->id, request_window_);
    }
    held_.reset();
    // A refusal is the gate's, not a reset of the client's: a stream refused for a bound shared
    // with others costs its client nothing (the openings without a token it took are bounded),
    // and only a client that keeps opening past its own limits (its connection's announced one,
    // which clients wait for, and its workstation's) is closed for it.
    if ((reason == kConnectionFull || reason == kWorkstationFull) && !seat_->resets.take(now)) {
        return kPastAnnounced;
    }
    return std::nullopt;
}

void FrameCheck::answer_held(std::string_view sentence, Clock::time_point at, Clock::time_point now,
                             std::string& pass) {
    pass.append(moved_to(std::move(held_bytes_), kNoStream));
    held_bytes_.clear();
    auto frames = trailers_only_answer(held_->id, grpc::StatusCode::RESOURCE_EXHAUSTED, sentence);
    if (at > now && std::cmp_less(deferred_answers_.size(), limits_.streams_per_connection)) {
        deferred_answers_.push_back({.at = at, .frames = std::move(frames)});
    } else {
        to_client_.append(frames);
    }
    refusal_ = kShareRefusedLately;
    last_passed_stream_ = held_->id;
    if (!held_->end_stream) {
        may_trail(held_->id, request_window_);
    }
    held_.reset();
}

std::optional<std::string_view> FrameCheck::resume(Clock::time_point now, std::string& pass) {
    if (std::exchange(waiting_stream_, 0) == 0 || fault_ || !held_) {
        return fault_;
    }
    if (std::exchange(paced_, false)) {
        held_->workstation->opens->take(now);
    }
    if (const auto fault = open_held(now, pass)) {
        return fail(*fault);
    }
    return std::nullopt;
}

void FrameCheck::hold_for(const TokenCache::Bearer& bearer, Clock::time_point now) {
    held_->workstation = ledger_->workstation(bearer.subject, now);
    seat_->carry(held_->workstation, bearer.until);
}

}  // namespace velmarin::server
