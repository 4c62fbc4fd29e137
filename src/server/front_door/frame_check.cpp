#include "server/front_door/frame_check.hpp"

#include <algorithm>
#include <utility>

#include "services/bearer.hpp"

namespace velmarin::server {

namespace {

constexpr std::string_view kBlockTooLarge = "a header block beyond the size any client sends";
constexpr std::string_view kBadBlock = "a header block that cannot be decoded";
constexpr std::string_view kOutOfOrder = "frames no client sends where it sent them";
constexpr std::string_view kConnectionFull =
    "more streams open on one connection than any client holds";
constexpr std::string_view kWaitedTooLong = "a stream that waited too long for its turn to open";
constexpr std::string_view kQuiet = "a request that took longer than it may";
constexpr std::string_view kGaveWay =
    "an unfinished request of the client holding the most, for a newcomer holding less";
constexpr std::string_view kPairPath = "/velmarin.v1.Pairing/Pair";
constexpr std::string_view kReflectionPath =
    "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";
constexpr std::string_view kWindowTooSmall = "a flow-control window too small for any answer";
constexpr std::string_view kStalled = "an answer held back by the client's flow-control window";
constexpr std::string_view kClosedStream = "a header block on a stream that is not open";
constexpr std::string_view kPadded =
    "a padded header block, which the server would not read as its client meant";
constexpr std::string_view kUnfinishedBlock = "a header block left unfinished";
constexpr std::string_view kPastAnnounced =
    "streams opened past the announced limit again and again";
constexpr std::string_view kEndedRequest = "a header block on a stream whose request has ended";
constexpr std::string_view kRepeatedBlock =
    "a second header block on a stream that does not end its request";
constexpr std::string_view kNoIncrement = "a window update of nothing";
constexpr std::string_view kWindowOverflow = "a window granted beyond the largest there is";
constexpr std::string_view kBadSetting = "a setting no client sends";
constexpr std::string_view kFrameSize = "a frame of a size no client sends";
// The frames that open nothing, past the connection's allowance, by the kind that ran it over.
constexpr std::string_view kSettingsFlood = "settings sent faster than any client sends them";
constexpr std::string_view kPingFlood = "pings sent faster than any client sends them";
constexpr std::string_view kWindowFlood = "window updates sent faster than any client sends them";
constexpr std::string_view kPriorityFlood = "priorities sent faster than any client sends them";
constexpr std::string_view kUselessFlood =
    "frames of no use to the server sent faster than any client sends them";
constexpr std::string_view kDataFlood =
    "data outside any open request sent faster than any client sends it";
constexpr std::string_view kPastWindow =
    "data on an ended stream past the window the server granted it";
constexpr std::uint16_t kMaxHeaderListSize = 0x6;
// The largest window HTTP/2 allows.
constexpr std::int64_t kLargestWindow = 0x7fff'ffff;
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

// Why a connection ends, as its GOAWAY says it: what breaks the protocol as the protocol names
// it, and anything else as a client taking more than its share.
std::uint32_t goaway_code(std::string_view reason) {
    if (reason == kOutOfOrder || reason == kPadded || reason == kEndedRequest ||
        reason == kRepeatedBlock || reason == kNoIncrement || reason == kBadSetting) {
        return h2::kProtocolError;
    }
    if (reason == kWindowOverflow || reason == kPastWindow) {
        return h2::kFlowControlError;
    }
    if (reason == kFrameSize) {
        return h2::kFrameSizeError;
    }
    if (reason == kBadBlock) {
        return h2::kCompressionError;
    }
    if (reason == kClosedStream) {
        return h2::kStreamClosed;
    }
    return h2::kEnhanceYourCalm;
}
// Streams whose trailers may still come, remembered at most: a connection's streams twice over.
constexpr std::size_t kMayTrail = 64;
// The server's SETTINGS its client has yet to acknowledge, remembered at most: the transport sends
// one when it connects and one now and then as it sizes its windows, and a client acknowledges
// each at once. Past them the oldest counts as acknowledged.
constexpr std::size_t kUnacknowledgedSettings = 8;
// DATA on an ended stream is taken free from this size of frame on.
constexpr std::uint32_t kLateDataFreeFrom = 1024;

std::uint32_t u32(const std::array<std::uint8_t, 6>& field, std::size_t at) {
    return std::uint32_t(field[at]) << 24 | std::uint32_t(field[at + 1]) << 16 |
           std::uint32_t(field[at + 2]) << 8 | field[at + 3];
}

}  // namespace

std::string rst_stream_frame(std::uint32_t stream, std::uint32_t code) {
    return std::string{0, 0, 4, char(h2::kRstStream), 0} +
           std::string{char((stream >> 24) & 0x7f), char(stream >> 16), char(stream >> 8),
                       char(stream)} +
           std::string{char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
}

FrameCheck::FrameCheck(std::shared_ptr<StreamLedger> ledger, std::shared_ptr<Seat> seat)
    : ledger_(std::move(ledger)), seat_(std::move(seat)), limits_(ledger_->limits()) {
    seat_->give_way = [this](const Allowance* holder, Clock::time_point now) {
        return give_way(holder, now);
    };
}

FrameCheck::~FrameCheck() {
    release();
}

std::optional<std::string_view> FrameCheck::from_client(std::string_view bytes,
                                                        Clock::time_point now, std::string& pass,
                                                        std::size_t* taken) {
    std::string_view rest = bytes;
    std::size_t routed = 0;
    // What the reader took goes on, or is held back with a new stream's block.
    const auto route = [&] {
        const auto consumed = bytes.size() - rest.size();
        (held_ ? held_bytes_ : pass).append(bytes.substr(routed, consumed - routed));
        routed = consumed;
    };
    while (!fault_ && reads()) {
        pass_resets(pass);
        const auto event = client_reader_.next(rest);
        if (!event) {
            break;
        }
        if (event->kind == FrameReader::Event::Kind::Head && opens_new_stream(event->head)) {
            held_ = Held{.id = event->head.stream,
                         .end_stream = (event->head.flags & h2::kEndStream) != 0};
            held_bytes_.clear();
        }
        route();
        if (const auto fault = client_event(*event, now, pass)) {
            return fail(*fault);
        }
    }
    route();
    if (taken != nullptr) {
        *taken = routed;
    }
    if (!fault_) {
        if (const auto fault = count_blocked()) {
            return fail(*fault);
        }
    }
    return fault_;
}

bool FrameCheck::opens_new_stream(const FrameHead& head) const {
    // A new stream has an odd number above all before; any other HEADERS are trailers, or a
    // fault the transport answers itself. The server starts none above the last its GOAWAY
    // names.
    return head.type == h2::kHeaders && head.stream % 2 == 1 && head.stream > last_client_stream_ &&
           head.stream <= server_last_stream_;
}

std::optional<std::string_view> FrameCheck::client_event(const FrameReader::Event& event,
                                                         Clock::time_point now, std::string& pass) {
    using Kind = FrameReader::Event::Kind;
    const auto& head = event.head;
    switch (event.kind) {
        case Kind::Field:
            if (head.type == h2::kSettings) {
                const auto id = std::uint16_t(event.field[0] << 8 | event.field[1]);
                const auto value = u32(event.field, 2);
                if (id == h2::kInitialWindowSize && value < limits_.least_initial_window) {
                    return kWindowTooSmall;
                }
                if (const auto fault = bad_setting(id, value)) {
                    return fault;
                }
                client_setting(id, value, now);
            } else if (head.type == h2::kWindowUpdate) {
                // The transport ends the connection for either of these without a word.
                const auto increment = u32(event.field, 0) & 0x7fff'ffff;
                if (increment == 0) {
                    return kNoIncrement;
                }
                if (head.stream == 0) {
                    connection_window_ += increment;
                    mark_connection(now);
                    if (connection_window_ > kLargestWindow) {
                        return kWindowOverflow;
                    }
                } else if (auto* stream = find(head.stream)) {
                    stream->window += increment;
                    mark(*stream, now);
                    if (stream->window > kLargestWindow) {
                        return kWindowOverflow;
                    }
                }
            }
            return std::nullopt;
        case Kind::Block:
            header_block_piece(event.block);
            return std::nullopt;
        case Kind::End:
            if (head.type == h2::kHeaders || head.type == h2::kContinuation) {
                return header_block_end(head, now, pass);
            }
            return std::nullopt;
        case Kind::Head:
            break;
    }
    if (const auto fault = header_block_head(head, now)) {
        return fault;
    }
    if (const auto fault = misshapen(head)) {
        return fault;
    }
    if (head.type == h2::kHeaders && held_ && held_->id == head.stream) {
        stream_opened_ = true;
        last_client_stream_ = head.stream;
        seat_->light_opens.take(now);
        ledger_->control_credit(*seat_, limits_.control_per_stream, now);
        return std::nullopt;
    }
    if (head.type == h2::kSettings && (head.flags & h2::kAck) != 0 &&
        !unacknowledged_request_windows_.empty()) {
        acknowledged_request_window_ = unacknowledged_request_windows_.front();
        unacknowledged_request_windows_.pop_front();
        settle_request_window();
    }
    auto* stream = find(head.stream);
    if (head.type == h2::kData && stream == nullptr) {
        switch (late_data(head)) {
            case Late::InWindow:
                return std::nullopt;
            case Late::PastWindow:
                return kPastWindow;
            case Late::No:
                break;
        }
    }
    if (const auto charge = control_charge(head, stream)) {
        if (const auto fault = ledger_->control(*seat_, charge->units, charge->reason, now)) {
            return fault;
        }
    }
    if (head.type == h2::kHeaders && stream == nullptr) {
        if (const auto fault = headers_on_no_stream(head)) {
            return fault;
        }
    }
    if (head.type == h2::kHeaders && stream != nullptr) {
        // A stream whose request has ended (half-closed) takes no more header blocks, and the
        // only block after the first is the trailers, which end the request (RFC 9113, sections
        // 5.1 and 8.1): the transport ends the connection for any other, and the gate would
        // decode it for nothing.
        if (!stream->request_open) {
            return kEndedRequest;
        }
        if ((head.flags & h2::kEndStream) == 0) {
            return kRepeatedBlock;
        }
    }
    if (stream != nullptr && (head.type == h2::kData || head.type == h2::kHeaders)) {
        if (head.type == h2::kData) {
            stream->request_window -= head.length;
        }
        // An empty DATA frame is no message of the request's.
        if (head.length > 0 || head.type == h2::kHeaders) {
            stream->heard = now;
        }
        if ((head.flags & h2::kEndStream) != 0 && stream->request_open) {
            stream->request_open = false;
        }
    }
    if (head.type == h2::kRstStream) {
        // Every reset of the client counts, also of a stream already finished here: a reset is
        // work for the transport whatever it ends.
        Allowance* holder = nullptr;
        if (stream != nullptr) {
            holder = stream->holder;
            finish(head.stream, now);
        }
        return ledger_->reset(*seat_, holder, now);
    }
    return std::nullopt;
}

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

std::optional<std::string_view> FrameCheck::headers_on_no_stream(const FrameHead& head) {
    if (head.stream == 0 || head.stream % 2 == 0) {
        return kOutOfOrder;
    }
    // Streams the client opened after the server's GOAWAY are never started; the server drops
    // them itself.
    if (head.stream > server_last_stream_) {
        return std::nullopt;
    }
    // Trailers that crossed the server's end of the stream (or the gate's refusal or reset)
    // come once, and end the request. Every other block on a finished stream would only be
    // decoded for nothing: a connection error (RFC 9113, section 5.1).
    const auto trailing = std::ranges::find(may_trail_, head.stream, &Ended::id);
    if (trailing != may_trail_.end() && (head.flags & h2::kEndStream) != 0) {
        may_trail_.erase(trailing);
        return std::nullopt;
    }
    return kClosedStream;
}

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
    if (!in_header_block_ || !decoder_) {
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
    if (decoder_failed_ || !decoder_->feed({}, true)) {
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
    // The party's other connections may have run it into debt again meanwhile.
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

std::optional<std::string_view> FrameCheck::decide(Clock::time_point now, std::string& pass) {
    if (const auto& authorization = decoder_->authorization()) {
        const auto token = services::bearer_token(*authorization);
        if (token && !token->empty()) {
            auto known = ledger_->tokens().known(*token, now);
            if (!known && ledger_->may_check_token(*seat_, now)) {
                known = ledger_->tokens().check(*token, now);
                if (*known) {
                    ledger_->check_accepted(*seat_, now);
                }
            }
            if (!known) {
                held_->unchecked_token.emplace(*token);
            } else if (*known) {
                hold_for(**known, now);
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
    if (!held_->workstation) {
        // Without a token known to be good, the stream needs an opening first.
        const auto opening = ledger_->take_opening(*seat_, now);
        if (!opening) {
            return opening.error();
        }
        if (!*opening) {
            waiting_stream_ = held_->id;
            waiting_since_ = now;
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

std::optional<std::string_view> FrameCheck::open_held(Clock::time_point now, std::string& pass) {
    if (held_->unchecked_token) {
        if (const auto holder = ledger_->tokens().check(*held_->unchecked_token, now)) {
            hold_for(*holder, now);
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
                              .heard = now});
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

void FrameCheck::may_trail(std::uint32_t stream, std::int64_t window) {
    may_trail_.push_back({.id = stream, .window = window});
    if (may_trail_.size() > kMayTrail) {
        may_trail_.pop_front();
    }
}

FrameCheck::Late FrameCheck::late_data(const FrameHead& head) {
    // A client learns that a stream ended (the server's END_STREAM, its RST_STREAM or the gate's)
    // only a round trip later: what it sent meanwhile is taken and dropped, as HTTP/2 asks of an
    // endpoint that ended a stream (RFC 9113, section 5.1), and the transport counts it against
    // the connection's window. A stock client uploading a large message the server refused at
    // once sends a window's worth, and must keep its connection and its other calls. Each frame
    // taken so spends a byte of the window at least, or ends the request.
    const auto ended = std::ranges::find(may_trail_, head.stream, &Ended::id);
    if (ended == may_trail_.end()) {
        return Late::No;
    }
    if (head.length > ended->window) {
        return Late::PastWindow;
    }
    ended->window -= head.length;
    if ((head.flags & h2::kEndStream) != 0) {
        may_trail_.erase(ended);
        return Late::InWindow;
    }
    // A stock client's upload comes in frames of a good part of a message; crumbs of a window
    // (a million one-byte frames fit in a megabyte) are paid for as any frame that opens nothing.
    return head.length >= kLateDataFreeFrom ? Late::InWindow : Late::No;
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
            // Read again once whatever its party owes for header bytes is paid.
            paused_until_ = now;
        }
        ledger_->stop_waiting(*seat_);
        if (const auto fault = refuse_held(kWaitedTooLong, now, pass)) {
            return fail(*fault);
        }
    }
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

void FrameCheck::hold_for(const TokenCache::Holder& holder, Clock::time_point now) {
    held_->workstation = ledger_->workstation(holder.subject, now);
    seat_->carry(held_->workstation, holder.until);
}

void FrameCheck::settle_holders(Clock::time_point now) {
    seat_->drop_ended(now);
    // A stream opened without a token before the connection's first call with one becomes the
    // workstation's once its token stands there: a channel opens its Watch as soon as its
    // Authenticate has answered, before the first call that carries the token it got.
    const auto standing = seat_->workstation(now);
    // A call whose request has ended runs on, but it is its workstation's no longer than a token
    // of the workstation stands on the connection.
    for (auto& stream : streams_) {
        if (!stream.workstation) {
            stream.workstation = standing;
        }
        stream.holder = ledger_->recount(*seat_, stream.workstation.get(), stream.holder, now);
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

void FrameCheck::reset_both_ways(std::uint32_t id, std::string_view reason, Clock::time_point now) {
    finish(id, now);
    resets_for_transport_.push_back(id);
    to_client_.append(rst_stream_frame(id, h2::kCancel));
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

std::optional<std::string_view> FrameCheck::from_server(std::string_view bytes,
                                                        Clock::time_point now, std::string& out) {
    std::string_view rest = bytes;
    // What goes to the client: the server's bytes, or a copy where the gate changed a setting.
    std::string_view source = bytes;
    std::string changed;
    std::size_t copied = 0;
    while (!fault_) {
        const auto event = server_reader_.next(rest);
        if (!event) {
            break;
        }
        const auto consumed = bytes.size() - rest.size();
        if (event->kind == FrameReader::Event::Kind::End) {
            server_spoke_ = true;
        }
        if (event->kind == FrameReader::Event::Kind::Field && event->head.type == h2::kSettings &&
            (event->field[0] << 8 | event->field[1]) == h2::kMaxConcurrentStreams) {
            if (changed.empty()) {
                changed.assign(bytes);
                source = changed;
            }
            announce_own_limit(u32(event->field, 2), consumed, changed);
        }
        if (event->kind == FrameReader::Event::Kind::End && !to_client_.empty()) {
            out.append(source.substr(copied, consumed - copied));
            copied = consumed;
            out.append(std::exchange(to_client_, {}));
        }
        if (const auto fault = server_event(*event, now)) {
            return fail(*fault);
        }
    }
    out.append(source.substr(copied));
    if (!fault_) {
        if (const auto fault = count_blocked()) {
            return fail(*fault);
        }
    }
    return fault_;
}

void FrameCheck::announce_own_limit(std::uint32_t announced, std::size_t end,
                                    std::string& bytes) const {
    const auto own = std::uint32_t(limits_.streams_per_connection);
    if (announced <= own) {
        return;
    }
    // The value's last bytes end here; those that came with an earlier read are already on their
    // way, and are the same for both values below 256, as the transport's and the gate's are.
    for (std::size_t i = 0; i < 4 && i < end; ++i) {
        bytes[end - 1 - i] = char(own >> (8 * i));
    }
}

void FrameCheck::farewell(std::optional<std::string_view> reason, std::string& out) {
    const auto partial = server_reader_.between_frames() ? 0 : server_reader_.taken_of_frame();
    if (partial > out.size()) {
        return;
    }
    out.resize(out.size() - partial);
    if (!server_spoke_ && partial == 0 && out.empty()) {
        // A server's first frame is its SETTINGS.
        out.append(std::string{0, 0, 0, char(h2::kSettings), 0, 0, 0, 0, 0});
    }
    out.append(std::exchange(to_client_, {}));
    const auto code = reason ? goaway_code(*reason) : h2::kNoError;
    const std::string_view debug = reason.value_or("");
    const auto length = 8 + debug.size();
    const auto last = last_passed_stream_;
    out.append(std::string{char(length >> 16), char(length >> 8), char(length), char(h2::kGoaway),
                           0, 0, 0, 0, 0});
    out.append(std::string{char((last >> 24) & 0x7f), char(last >> 16), char(last >> 8), char(last),
                           char(code >> 24), char(code >> 16), char(code >> 8), char(code)});
    out.append(debug);
}

void FrameCheck::to_client(std::string& out) {
    if (!to_client_.empty() && server_between_frames()) {
        out.append(std::exchange(to_client_, {}));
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

std::optional<std::string_view> FrameCheck::server_event(const FrameReader::Event& event,
                                                         Clock::time_point now) {
    using Kind = FrameReader::Event::Kind;
    const auto& head = event.head;
    if (event.kind == Kind::Field) {
        if (head.type == h2::kSettings) {
            const auto id = std::uint16_t(event.field[0] << 8 | event.field[1]);
            if (id == h2::kHeaderTableSize) {
                // The largest table the client's encoder may use from now on.
                table_size_ = u32(event.field, 2);
                if (decoder_) {
                    decoder_->table_size(table_size_);
                }
            } else if (id == h2::kMaxFrameSize) {
                max_frame_size_ = u32(event.field, 2);
            } else if (id == kMaxHeaderListSize) {
                max_header_list_ = u32(event.field, 2);
            } else if (id == h2::kInitialWindowSize && !unacknowledged_request_windows_.empty()) {
                unacknowledged_request_windows_.back() = u32(event.field, 2);
                settle_request_window();
            }
        } else if (head.type == h2::kWindowUpdate && head.stream != 0) {
            // More the client may send on a stream, open or ended while it still sent.
            const auto increment = u32(event.field, 0) & 0x7fff'ffff;
            if (auto* stream = find(head.stream)) {
                stream->request_window += increment;
            } else if (const auto ended = std::ranges::find(may_trail_, head.stream, &Ended::id);
                       ended != may_trail_.end()) {
                ended->window += increment;
            }
        } else if (head.type == h2::kGoaway) {
            // Streams above the last it names were never started, and never will be. A graceful
            // stop names the highest possible first, then the real last.
            const auto last = u32(event.field, 0) & 0x7fff'ffff;
            server_last_stream_ = std::min(server_last_stream_, last);
            std::vector<std::uint32_t> dropped;
            for (const auto& stream : streams_) {
                if (stream.id > last) {
                    dropped.push_back(stream.id);
                }
            }
            for (const auto id : dropped) {
                finish(id, now);
            }
        }
        return std::nullopt;
    }
    if (event.kind != Kind::Head) {
        return std::nullopt;
    }
    if (head.type == h2::kSettings && (head.flags & h2::kAck) == 0) {
        // Its settings apply once the client has read them; until it acknowledges them, the
        // client may send by the old ones or the new.
        unacknowledged_request_windows_.push_back(unacknowledged_request_windows_.empty()
                                                      ? acknowledged_request_window_
                                                      : unacknowledged_request_windows_.back());
        if (unacknowledged_request_windows_.size() > kUnacknowledgedSettings) {
            acknowledged_request_window_ = unacknowledged_request_windows_.front();
            unacknowledged_request_windows_.pop_front();
            settle_request_window();
        }
    }
    if (head.type == h2::kData) {
        // The client acknowledges what it reads with window updates.
        ledger_->control_credit(*seat_, limits_.control_per_answer_frame, now);
        // Padding counts against the windows as well.
        connection_window_ -= head.length;
        if (auto* stream = find(head.stream)) {
            stream->window -= head.length;
            if ((head.flags & h2::kEndStream) != 0) {
                finish(head.stream, now);
            } else {
                mark(*stream, now);
            }
        }
        mark_connection(now);
    } else if (head.type == h2::kHeaders) {
        auto* stream = find(head.stream);
        if (stream == nullptr) {
            return std::nullopt;
        }
        if ((head.flags & h2::kEndStream) != 0) {
            finish(head.stream, now);
        } else if (!stream->answering) {
            stream->answering = true;
            ++answering_;
            mark(*stream, now);
            mark_connection(now);
        }
    } else if (head.type == h2::kRstStream) {
        if (auto* stream = find(head.stream)) {
            // The server ending a stream early costs it a call as the client's reset does. A
            // reset after the server's own END_STREAM only tidies up, and is not counted.
            auto* holder = stream->holder;
            finish(head.stream, now);
            return ledger_->reset(*seat_, holder, now);
        }
    }
    return std::nullopt;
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
    streams_.erase(found);
    mark_connection(now);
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

std::optional<std::string_view> FrameCheck::fail(std::string_view reason) {
    fault_ = reason;
    release();
    return fault_;
}

void FrameCheck::release() {
    if (!std::exchange(released_, true)) {
        ledger_->leave(*seat_);
    }
    waiting_stream_ = 0;
    paced_ = false;
    seat_->give_way = nullptr;
    for (const auto& stream : streams_) {
        ledger_->finish(*seat_, stream.holder);
    }
    ledger_->blocked(*seat_, -std::exchange(blocked_, 0));
    streams_.clear();
    answering_ = 0;
    connection_blocked_since_.reset();
}

}  // namespace velmarin::server
