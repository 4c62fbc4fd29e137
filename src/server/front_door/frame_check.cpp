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
constexpr std::string_view kQuiet = "a request without a token that went quiet";
constexpr std::string_view kWindowTooSmall = "a flow-control window too small for any answer";
constexpr std::string_view kStalled = "an answer held back by the client's flow-control window";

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

FrameCheck::FrameCheck(std::shared_ptr<StreamLedger> ledger, std::shared_ptr<Seat> seat,
                       Clock::time_point /*now*/)
    : ledger_(std::move(ledger)), seat_(std::move(seat)), limits_(ledger_->limits()) {}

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
    while (!fault_ && !waits()) {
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
                client_setting(id, value, now);
            } else if (head.type == h2::kWindowUpdate) {
                const auto increment = u32(event.field, 0) & 0x7fff'ffff;
                if (head.stream == 0) {
                    connection_window_ += increment;
                    mark_connection(now);
                } else if (auto* stream = find(head.stream)) {
                    stream->window += increment;
                    mark(*stream, now);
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
    if (const auto fault = header_block_head(head)) {
        return fault;
    }
    if (head.type == h2::kHeaders && held_ && held_->id == head.stream) {
        stream_opened_ = true;
        last_client_stream_ = head.stream;
        seat_->light_opens.take(now);
        return std::nullopt;
    }
    auto* stream = find(head.stream);
    if (stream != nullptr && (head.type == h2::kData || head.type == h2::kHeaders)) {
        stream->heard = now;
        if ((head.flags & h2::kEndStream) != 0) {
            stream->request_open = false;
        }
    }
    if (head.type == h2::kRstStream) {
        // Every reset of the client counts, also of a stream already finished here: a reset is
        // work for the transport whatever it ends.
        std::shared_ptr<Allowance> workstation;
        if (stream != nullptr) {
            workstation = stream->workstation;
            finish(head.stream, now);
        }
        return ledger_->reset(*seat_, workstation.get(), now);
    }
    return std::nullopt;
}

std::optional<std::string_view> FrameCheck::header_block_head(const FrameHead& head) {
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
    }
    if (!in_header_block_) {
        return std::nullopt;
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
        if ((head.flags & h2::kPadded) != 0) {
            fragment_begin_ = 1;
            fragment_end_.reset();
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
    if (!held_) {
        return std::nullopt;
    }
    return decide(now, pass);
}

std::optional<std::string_view> FrameCheck::decide(Clock::time_point now, std::string& pass) {
    if (const auto& authorization = decoder_->authorization()) {
        const auto token = services::bearer_token(*authorization);
        if (token && !token->empty()) {
            auto known = ledger_->tokens().known(*token, now);
            if (!known && ledger_->may_check_token(*seat_, now)) {
                known = ledger_->tokens().check(*token, now);
            }
            if (!known) {
                held_->unchecked_token.emplace(*token);
            } else if (*known) {
                held_->workstation = ledger_->workstation(**known, now);
            }
        }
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
    }
    return open_held(now, pass);
}

std::optional<std::string_view> FrameCheck::open_held(Clock::time_point now, std::string& pass) {
    if (held_->unchecked_token) {
        if (const auto subject = ledger_->tokens().check(*held_->unchecked_token, now)) {
            held_->workstation = ledger_->workstation(*subject, now);
        }
    }
    if (const auto full = ledger_->count_in(*seat_, held_->workstation.get())) {
        return refuse_held(*full, now, pass);
    }
    carried_token_ = carried_token_ || held_->workstation != nullptr;
    streams_.push_back(Stream{.id = held_->id,
                              .window = initial_window_,
                              .workstation = std::move(held_->workstation),
                              .request_open = !held_->end_stream,
                              .heard = now});
    pass.append(held_bytes_);
    held_bytes_.clear();
    held_.reset();
    mark_connection(now);
    return std::nullopt;
}

std::optional<std::string_view> FrameCheck::refuse_held(std::string_view reason,
                                                        Clock::time_point now, std::string& pass) {
    // The transport reads the block, so its header table stays the client's, and the stream's
    // end at once.
    pass.append(held_bytes_);
    pass.append(rst_stream_frame(held_->id, h2::kCancel));
    held_bytes_.clear();
    to_client_.append(rst_stream_frame(held_->id, h2::kRefusedStream));
    refusal_ = reason;
    const auto workstation = std::move(held_->workstation);
    held_.reset();
    return ledger_->reset(*seat_, workstation.get(), now);
}

std::optional<std::string_view> FrameCheck::resume(Clock::time_point now, std::string& pass) {
    if (std::exchange(waiting_stream_, 0) == 0 || fault_ || !held_) {
        return fault_;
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
    if (waits() && now - waiting_since_ >= limits_.hold_limit) {
        waiting_stream_ = 0;
        ledger_->stop_waiting(*seat_);
        if (const auto fault = refuse_held(kWaitedTooLong, now, pass)) {
            return fail(*fault);
        }
    }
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

std::optional<std::string_view> FrameCheck::reset_quiet_requests(Clock::time_point now,
                                                                 std::string& pass) {
    std::vector<std::uint32_t> quiet;
    for (const auto& stream : streams_) {
        if (!stream.workstation && stream.request_open &&
            now - stream.heard >= limits_.idle_request_limit) {
            quiet.push_back(stream.id);
        }
    }
    for (const auto id : quiet) {
        finish(id, now);
        resets_for_transport_.push_back(id);
        to_client_.append(rst_stream_frame(id, h2::kCancel));
        refusal_ = kQuiet;
        if (const auto fault = ledger_->reset(*seat_, nullptr, now)) {
            return fault;
        }
    }
    pass_resets(pass);
    return std::nullopt;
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
    std::size_t copied = 0;
    while (!fault_) {
        const auto event = server_reader_.next(rest);
        if (!event) {
            break;
        }
        if (event->kind == FrameReader::Event::Kind::End) {
            server_spoke_ = true;
        }
        if (event->kind == FrameReader::Event::Kind::End && !to_client_.empty()) {
            const auto consumed = bytes.size() - rest.size();
            out.append(bytes.substr(copied, consumed - copied));
            copied = consumed;
            out.append(std::exchange(to_client_, {}));
        }
        if (const auto fault = server_event(*event, now)) {
            return fail(*fault);
        }
    }
    out.append(bytes.substr(copied));
    if (!fault_) {
        if (const auto fault = count_blocked()) {
            return fail(*fault);
        }
    }
    return fault_;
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
    if (head.type == h2::kData) {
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
            auto workstation = stream->workstation;
            finish(head.stream, now);
            return ledger_->reset(*seat_, workstation.get(), now);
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
    ledger_->finish(*seat_, found->workstation.get(), 1);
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
    for (const auto& stream : streams_) {
        ledger_->finish(*seat_, stream.workstation.get(), 1);
    }
    ledger_->blocked(*seat_, -std::exchange(blocked_, 0));
    streams_.clear();
    answering_ = 0;
    connection_blocked_since_.reset();
}

}  // namespace velmarin::server
