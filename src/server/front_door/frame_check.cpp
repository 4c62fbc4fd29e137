#include "server/front_door/frame_check.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "server/front_door/frame_check_reasons.hpp"

// The check's reading of both sides' frames, what it tells the client, and its end.
namespace velmarin::server {

using namespace frame_check_detail;

namespace {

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

// The server's SETTINGS its client has yet to acknowledge, remembered at most: the transport sends
// one when it connects and one now and then as it sizes its windows, and a client acknowledges
// each at once. Past them the oldest counts as acknowledged.
constexpr std::size_t kUnacknowledgedSettings = 8;

constexpr std::uint16_t kMaxHeaderListSize = 0x6;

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
    seat_->give_up_request_bytes = [this](Clock::time_point now) {
        return give_up_request_bytes(now);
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
        following_ = rest;
        const auto fault = client_event(*event, now, pass);
        following_ = {};
        if (fault) {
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
    if (head.type == h2::kData && stream != nullptr && stream->holder == nullptr &&
        head.length > 0) {
        // The transport keeps a stranger's message until it is whole and served: the bytes are
        // weighed before they are taken, so a holder holding nothing is served.
        ledger_->make_room_for_request_bytes(*seat_, int(head.length), now);
        stream = find(head.stream);
        if (stream == nullptr) {
            // Its own stream gave way: the frame is taken within its window and dropped.
            late_data(head);
            return std::nullopt;
        }
        stream->request_bytes += int(head.length);
        ledger_->count_request_bytes(*seat_, int(head.length));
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
            // An answer: the request it answers has been read.
            let_go_request_bytes(*stream);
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
        let_go_request_bytes(*stream);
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

void FrameCheck::to_client(std::string& out) {
    if (!to_client_.empty() && server_between_frames()) {
        out.append(std::exchange(to_client_, {}));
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
    seat_->give_up_request_bytes = nullptr;
    for (auto& stream : streams_) {
        ledger_->finish(*seat_, stream.holder);
        let_go_request_bytes(stream);
    }
    ledger_->blocked(*seat_, -std::exchange(blocked_, 0));
    streams_.clear();
    answering_ = 0;
    connection_blocked_since_.reset();
}

}  // namespace velmarin::server
