#include "server/front_door/frame_check.hpp"

#include <algorithm>
#include <utility>

namespace velmarin::server {

namespace {

constexpr std::string_view kBlockTooLarge = "a header block beyond the size any client sends";
constexpr std::string_view kConnectionFull =
    "more streams open on one connection than any client holds";
constexpr std::string_view kWindowTooSmall = "a flow-control window too small for any answer";
constexpr std::string_view kStalled = "an answer held back by the client's flow-control window";

std::uint32_t u32(const std::array<std::uint8_t, 6>& field, std::size_t at) {
    return std::uint32_t(field[at]) << 24 | std::uint32_t(field[at + 1]) << 16 |
           std::uint32_t(field[at + 2]) << 8 | field[at + 3];
}

}  // namespace

FrameCheck::FrameCheck(std::shared_ptr<StreamLedger> ledger, std::shared_ptr<ClientStreams> client,
                       Clock::time_point now)
    : ledger_(std::move(ledger)),
      client_(std::move(client)),
      limits_(ledger_->limits()),
      since_(now),
      opens_(limits_.open_burst, limits_.opens_per_second, now),
      resets_(limits_.reset_burst, limits_.resets_per_second, now),
      light_opens_(2 * limits_.light_use, limits_.light_per_second, now),
      light_resets_(2 * limits_.light_use, limits_.light_per_second, now) {
    client_->connections.push_back(this);
}

FrameCheck::~FrameCheck() {
    release();
}

std::optional<std::string_view> FrameCheck::from_client(std::string_view bytes,
                                                        Clock::time_point now,
                                                        std::size_t* taken) {
    const auto size = bytes.size();
    while (!fault_ && !waits()) {
        const auto event = client_reader_.next(bytes);
        if (!event) {
            break;
        }
        if (const auto fault = client_frame(*event, now)) {
            return fail(*fault);
        }
    }
    if (taken != nullptr) {
        *taken = size - bytes.size();
    }
    if (!fault_) {
        if (const auto fault = count_blocked()) {
            return fail(*fault);
        }
    }
    return fault_;
}

std::optional<std::string_view> FrameCheck::resume(Clock::time_point now) {
    const auto id = std::exchange(waiting_stream_, 0);
    if (fault_ || id == 0 || id > server_last_stream_) {
        return fault_;
    }
    if (const auto fault = ledger_->count_in(*client_, *this)) {
        return fail(*fault);
    }
    streams_.push_back(Stream{.id = id, .window = initial_window_});
    mark_connection(now);
    return std::nullopt;
}

std::optional<std::string_view> FrameCheck::from_server(std::string_view bytes,
                                                        Clock::time_point now) {
    while (!fault_) {
        const auto event = server_reader_.next(bytes);
        if (!event) {
            break;
        }
        if (const auto fault = server_frame(*event, now)) {
            return fail(*fault);
        }
    }
    if (!fault_) {
        if (const auto fault = count_blocked()) {
            return fail(*fault);
        }
    }
    return fault_;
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
    return change == 0 ? std::nullopt : ledger_->blocked(*client_, *this, change);
}

std::optional<std::string_view> FrameCheck::due(Clock::time_point now) {
    if (fault_) {
        return fault_;
    }
    if (waits() && now - waiting_since_ >= limits_.hold_limit) {
        return fail(kOpenedTooFast);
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

std::optional<std::string_view> FrameCheck::client_frame(const FrameReader::Event& event,
                                                         Clock::time_point now) {
    const auto& head = event.head;
    if (event.field) {
        const auto& field = *event.field;
        if (head.type == h2::kSettings) {
            const auto id = std::uint16_t(field[0] << 8 | field[1]);
            const auto value = u32(field, 2);
            if (id == h2::kInitialWindowSize && value < limits_.least_initial_window) {
                return kWindowTooSmall;
            }
            client_setting(id, value, now);
        } else if (head.type == h2::kWindowUpdate) {
            const auto increment = u32(field, 0) & 0x7fff'ffff;
            if (head.stream == 0) {
                connection_window_ += increment;
                mark_connection(now);
            } else if (auto* stream = find(head.stream)) {
                stream->window += increment;
                mark(*stream, now);
            }
        }
        return std::nullopt;
    }
    if (const auto fault = header_block(head)) {
        return fault;
    }
    if (head.type == h2::kHeaders) {
        stream_opened_ = true;
        return client_opens(head.stream, now);
    }
    if (head.type == h2::kRstStream) {
        finish(head.stream, now);
        resets_.take(now);
        light_resets_.take(now);
        return ledger_->reset(*client_, *this, now);
    }
    return std::nullopt;
}

bool FrameCheck::settled_and_light(Clock::time_point now) const {
    return now - since_ >= limits_.settled_after && light_opens_.drawn(now) <= limits_.light_use &&
           light_resets_.drawn(now) <= limits_.light_use;
}

std::optional<std::string_view> FrameCheck::header_block(const FrameHead& head) {
    if (head.type == h2::kHeaders || head.type == h2::kPushPromise) {
        in_header_block_ = true;
        block_bytes_ = 0;
        block_frames_ = 0;
    }
    if (in_header_block_ && (head.type == h2::kHeaders || head.type == h2::kPushPromise ||
                             head.type == h2::kContinuation)) {
        block_bytes_ += head.length;
        ++block_frames_;
        if (block_bytes_ > limits_.header_block_bytes ||
            block_frames_ > limits_.header_block_frames) {
            return kBlockTooLarge;
        }
        if ((head.flags & h2::kEndHeaders) != 0) {
            in_header_block_ = false;
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> FrameCheck::client_opens(std::uint32_t id, Clock::time_point now) {
    // A new stream has an odd number above all before; any other HEADERS are trailers, or a
    // fault the transport answers itself. The server starts none above the last its GOAWAY
    // names.
    if (id % 2 == 0 || id <= last_client_stream_ || id > server_last_stream_) {
        return std::nullopt;
    }
    last_client_stream_ = id;
    if (std::cmp_greater_equal(streams_.size(), limits_.streams_per_connection)) {
        return kConnectionFull;
    }
    opens_.take(now);
    light_opens_.take(now);
    const auto opened = ledger_->open(*client_, *this, now);
    if (!opened) {
        return opened.error();
    }
    if (!*opened) {
        waiting_stream_ = id;
        waiting_since_ = now;
        return std::nullopt;
    }
    streams_.push_back(Stream{.id = id, .window = initial_window_});
    return std::nullopt;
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

std::optional<std::string_view> FrameCheck::server_frame(const FrameReader::Event& event,
                                                         Clock::time_point now) {
    const auto& head = event.head;
    if (event.field) {
        if (head.type == h2::kGoaway) {
            // Streams above the last it names were never started, and never will be. A graceful
            // stop names the highest possible first, then the real last.
            const auto last = u32(*event.field, 0) & 0x7fff'ffff;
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
    } else if (head.type == h2::kRstStream && find(head.stream) != nullptr) {
        // The server ending a stream early costs it a call as the client's reset does. A reset
        // after the server's own END_STREAM only tidies up, and is not counted.
        finish(head.stream, now);
        resets_.take(now);
        light_resets_.take(now);
        return ledger_->reset(*client_, *this, now);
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
    streams_.erase(found);
    ledger_->finish(*client_, 1);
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
        std::erase(client_->connections, this);
        std::erase(client_->waiting, this);
    }
    waiting_stream_ = 0;
    ledger_->finish(*client_, int(streams_.size()));
    ledger_->blocked(*client_, *this, -std::exchange(blocked_, 0));
    streams_.clear();
    answering_ = 0;
    connection_blocked_since_.reset();
}

}  // namespace velmarin::server
