#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/front_door/frame_limits.hpp"
#include "server/front_door/frame_reader.hpp"
#include "server/front_door/header_decoder.hpp"
#include "server/front_door/stream_ledger.hpp"
#include "services/share_refusals.hpp"

namespace velmarin::server {

// Reads the frames of one HTTP/2 connection both ways, ahead of the gRPC transport and of the
// client. gRPC starts a call for every stream a client opens and keeps its thread until the answer
// is sent, and buffers a header block of any length: so the streams a client holds open, opens and
// resets (or makes the server reset) are bounded here, and so is the time an answer may wait on a
// client that does not take it.
//
// Each new stream's header block is held back until it is whole and decoded: its bearer token
// says whose allowance the stream counts against. Then the stream opens (the block goes on), waits
// for an opening, or is refused: the block goes on, on a stream no client opens (2), so the
// transport's header table stays the client's and no call starts there, and the client is sent
// RST_STREAM REFUSED_STREAM, which gRPC clients retry by themselves. Only what breaks the protocol
// or takes more than its share closes the connection.
class FrameCheck {
  public:
    using Clock = std::chrono::steady_clock;

    // `seat`: the ledger's entry for the connection.
    FrameCheck(std::shared_ptr<StreamLedger> ledger, std::shared_ptr<Seat> seat);
    ~FrameCheck();
    FrameCheck(const FrameCheck&) = delete;
    FrameCheck& operator=(const FrameCheck&) = delete;

    // The client's bytes; what may go on to the transport is appended to `pass`. Nothing while
    // they are within the limits; once they are not, the reason, for the log, and the same reason
    // for all that follows. A check that has given a reason holds no stream in the ledger any more.
    // While a new stream waits for an opening (`waits()`) nothing more is read: `taken` says how
    // many bytes were, and the rest is to be given again, with what follows, once resume() or
    // due() has ended the wait.
    std::optional<std::string_view> from_client(std::string_view bytes, Clock::time_point now,
                                                std::string& pass, std::size_t* taken = nullptr);
    // The server's bytes, appended to `out` for the client, with the frames the gate has for the
    // client put in between two of its frames. The limit of streams the server announces is
    // announced as the gate's own.
    std::optional<std::string_view> from_server(std::string_view bytes, Clock::time_point now,
                                                std::string& out);
    // The frames the gate has for the client (its refusals and resets), appended to `out` when
    // the server's bytes so far end between frames.
    void to_client(std::string& out);
    bool has_for_client() const { return !to_client_.empty(); }
    // Whether the server's bytes so far end a frame, past its first (the SETTINGS that must come
    // before anything else it sends): where a frame of the gate's own may go.
    bool server_between_frames() const { return server_spoke_ && server_reader_.between_frames(); }
    // The limits of time, and a cut-off the ledger decided: to be asked about once a second, and
    // at once when the ledger has cut a connection off. A stream that waited too long for an
    // opening is refused, and a request without a token gone quiet is reset; what that sends the
    // transport is appended to `pass`.
    std::optional<std::string_view> due(Clock::time_point now, std::string& pass);
    // When the first of the answers held for the end of a back-off is due; none when none is
    // held. Those due by `now` go to the frames for the client with send_due_answers().
    std::optional<Clock::time_point> next_answer() const;
    void send_due_answers(Clock::time_point now);

    // Whether a new stream waits for an opening.
    bool waits() const { return waiting_stream_ != 0; }
    // Whether the client's bytes are worth reading on while a new stream without a token waits
    // for an opening: the next stream's token may show it to be a workstation's, whose channel
    // opens its Watch before its first call with the token. They are given to look_ahead(), and
    // to from_client() again once the wait has ended.
    bool looks_ahead() const {
        return waits() && !paced_ && !paused_until_ && ahead_ && !ahead_->done;
    }
    // `unread`: all the client's bytes since the waiting stream's block, the same ones first each
    // time. Once they hold the next new stream's whole header block (before any other), and it
    // carries an accepted token, the waiting stream is that workstation's from now on, as the
    // token stands on its connection, and no longer waits for an opening without a token: true,
    // and resume() opens it, or, when its workstation is held to an opening rate, it waits for
    // that (paced()). That block is decoded here, once.
    bool look_ahead(std::string_view unread, Clock::time_point now);
    // Whether the client's bytes may be read now: no new stream waits for an opening, and the
    // payer of its header blocks is not in debt for them.
    bool reads() const { return !waits() && !paused_until_; }
    // Until when its reading is paused for the header bytes its payer owes; none when it is not.
    const std::optional<Clock::time_point>& paused_until() const { return paused_until_; }
    // Once that time has come: whether it reads again (the payer has paid back what it owes),
    // or waits on, until a later paused_until(). A new stream of a workstation held to an
    // opening rate waits the same way for the workstation's next opening (`paced()`), and
    // resume() opens it once it has come.
    bool resume_reading(Clock::time_point now);
    bool paced() const { return paced_; }
    // The last frames of a connection the gate ends: the refusals not yet sent, and a GOAWAY that
    // names the last stream passed on to the server and why it ends (none: the server no longer
    // wants it, NO_ERROR), appended to `out`, which holds what goes to the client. A frame of the
    // server's that is cut short there is dropped; nothing is appended when part of it has gone
    // out already. What the server says after it is no longer read.
    void farewell(std::optional<std::string_view> reason, std::string& out);
    // The ledger gave the waiting stream its opening: it opens or is refused, as above.
    std::optional<std::string_view> resume(Clock::time_point now, std::string& pass);
    // Why the last stream the gate refused or reset was, once; for the log.
    std::optional<std::string_view> take_refusal() { return std::exchange(refusal_, std::nullopt); }
    void set_owner(std::uint64_t owner) { seat_->owner = owner; }
    std::uint64_t owner() const { return seat_->owner; }
    // Since when the connection is open.
    Clock::time_point since() const { return seat_->since; }

    // Streams opened by the client that the server has not finished.
    std::size_t open_streams() const { return streams_.size(); }
    // Whether the client has opened a stream (sent a new stream's HEADERS) yet.
    bool stream_opened() const { return stream_opened_; }
    // Whether a stream with an accepted token has opened on it: the connection is a workstation's.
    bool carried_token() const { return !seat_->carried.empty(); }
    // The connection is closed: its streams and its turn go at once.
    void closed() { release(); }
    // Whether it reset a stream for the bytes its request held since the last call: what the
    // transport kept of it is freed.
    bool take_shed() { return std::exchange(shed_, false); }

  private:
    // What a request without a token may take before it ends: a unary request a few seconds, and
    // the calls whose request stays open by design their services' own limits.
    enum class Request { Unary, Pairing, Reflection };
    struct Stream {
        std::uint32_t id = 0;
        // What the server may still send on it, and what the client may still send on it by the
        // windows the server granted.
        std::int64_t window = 0;
        std::int64_t request_window = 0;
        // The workstation whose token it came with (or whose connection it opened on without
        // one, or whose token came to stand on its connection since); none: a stranger's.
        std::shared_ptr<Allowance> workstation;
        // Who holds it now, by the ledger: `workstation` while one of its tokens stands on the
        // connection; null: the connection's address.
        Allowance* holder = nullptr;
        // The server's HEADERS are out and its END_STREAM is not.
        bool answering = false;
        // The bytes of its request, without a token, sent since the server last answered on it
        // (StreamLedger::count_request_bytes).
        int request_bytes = 0;
        // The client has not ended its request, and last sent something on it then.
        bool request_open = true;
        Request request = Request::Unary;
        Clock::time_point opened;
        Clock::time_point heard;
        std::optional<Clock::time_point> blocked_since;
        // A delivery let past its back-off: it holds the workstation's next ones to the same
        // recipient until the service's verdict, or until the stream ends without one.
        services::ShareRefusals::Try tried;
    };
    // The new stream whose header block is held back.
    struct Held {
        std::uint32_t id = 0;
        bool end_stream = false;
        Request request = Request::Unary;
        std::shared_ptr<Allowance> workstation;
        // A token not checked lately, to be checked once the stream has its opening.
        std::optional<std::string> unchecked_token;
        services::ShareRefusals::Try tried;
    };

    std::optional<std::string_view> client_event(const FrameReader::Event& event,
                                                 Clock::time_point now, std::string& pass);
    std::optional<std::string_view> server_event(const FrameReader::Event& event,
                                                 Clock::time_point now);
    std::optional<std::string_view> header_block_head(const FrameHead& head, Clock::time_point now);
    // A HEADERS on a stream that is neither new nor open.
    std::optional<std::string_view> headers_on_no_stream(const FrameHead& head);
    // What a frame that opens nothing and carries no request's message costs
    // (FrameLimits::control_burst), and the reason when its kind is past the connection's
    // allowance; none for the others. `stream`: the open stream it is on, if any.
    struct Charge {
        double units;
        std::string_view reason;
    };
    std::optional<Charge> control_charge(const FrameHead& head, const Stream* stream) const;
    // The reason when the frame's size or stream is one its kind never has.
    std::optional<std::string_view> misshapen(const FrameHead& head) const;
    std::optional<std::string_view> bad_setting(std::uint16_t id, std::uint32_t value) const;
    // The header block just ended is paid for; reading pauses while its payer is in debt.
    void pay_for_block(Clock::time_point now);
    void header_block_piece(std::string_view piece);
    bool decoded_ahead(std::uint32_t stream) const {
        return decoded_ahead_ && decoded_ahead_->first == stream;
    }
    // The block read ahead is whole: decoded, and the token it carries, if accepted.
    std::optional<TokenCache::Bearer> decode_ahead(Clock::time_point now);
    std::optional<std::string_view> header_block_end(const FrameHead& head, Clock::time_point now,
                                                     std::string& pass);
    bool opens_new_stream(const FrameHead& head) const;
    // The held stream's block is whole: who it counts against, and whether it opens.
    std::optional<std::string_view> decide(Clock::time_point now, std::string& pass);
    // It has its opening, or needs none.
    std::optional<std::string_view> open_held(Clock::time_point now, std::string& pass);
    std::optional<std::string_view> refuse_held(std::string_view reason, Clock::time_point now,
                                                std::string& pass);
    // The held stream is a call its workstation's share refused lately: answered with `sentence`
    // as the service answered it (RESOURCE_EXHAUSTED), at `at` (its back-off's end), its block
    // going to the transport as a refused stream's and its request dropped within its window.
    void answer_held(std::string_view sentence, Clock::time_point at, Clock::time_point now,
                     std::string& pass);
    void client_setting(std::uint16_t id, std::uint32_t value, Clock::time_point now);
    // The server announced `announced` streams at once in the setting whose value ends at `end`
    // of `bytes`: the gate's own limit is written there instead when it is lower.
    void announce_own_limit(std::uint32_t announced, std::size_t end, std::string& bytes) const;
    // `stream` ended here while its client was still sending its request, which may send
    // `window` bytes more on it.
    void may_trail(std::uint32_t stream, std::int64_t window);
    // The client's DATA on a stream that is not open: sent before it heard of the stream's end
    // and within its window (taken, for the transport to drop, and free), past that window, or
    // neither (counted as a frame that opens nothing).
    enum class Late { No, InWindow, PastWindow };
    Late late_data(const FrameHead& head);
    // The server's SETTINGS_INITIAL_WINDOW_SIZE as the client may take it now; the streams'
    // windows move with it.
    void settle_request_window();
    // The held stream came with `bearer`'s token, which the connection carries from now on.
    void hold_for(const TokenCache::Bearer& bearer, Clock::time_point now);
    // Asks the ledger again who holds each stream: once the tokens of its workstation on the
    // connection have ended, it is a stranger's, finished or not.
    void settle_holders(Clock::time_point now);
    std::optional<std::string_view> reset_quiet_requests(Clock::time_point now, std::string& pass);
    // Whether `stream`'s request has taken longer than it may.
    bool overdue(const Stream& stream, Clock::time_point now) const;
    // Resets the oldest stream held by `holder` (null: the address), one whose request has not
    // ended first, for a newcomer of a holder with less; when it was opened, if there was one.
    std::optional<Clock::time_point> give_way(const Allowance* holder, Clock::time_point now);
    // Resets the stream holding request bytes that gives them up first (one whose request has not
    // ended, the oldest); whether there was one.
    bool give_up_request_bytes(Clock::time_point now);
    // `stream`'s request bytes are no longer held for it: answered, ended, or a workstation's.
    void let_go_request_bytes(Stream& stream);
    // Resets `id` on both sides, for `reason`, telling the client `code`.
    void reset_both_ways(std::uint32_t id, std::string_view reason, Clock::time_point now,
                         std::uint32_t code = h2::kCancel);
    void pass_resets(std::string& pass);
    Stream* find(std::uint32_t id);
    void finish(std::uint32_t id, Clock::time_point now);
    void mark(Stream& stream, Clock::time_point now) const;
    void mark_connection(Clock::time_point now);
    std::optional<std::string_view> fail(std::string_view reason);
    // Counts the answers held back again and tells the ledger; the reason when there are too many.
    std::optional<std::string_view> count_blocked();
    void release();

    std::shared_ptr<StreamLedger> ledger_;
    std::shared_ptr<Seat> seat_;
    const FrameLimits limits_;
    FrameReader client_reader_{24};
    FrameReader server_reader_{0};
    // Made with the first header block: most idle connections never send one.
    std::unique_ptr<HeaderDecoder> decoder_;
    std::uint32_t table_size_ = 4096;
    // The largest frame the server takes, as it announced it (HTTP/2's least until it does).
    std::uint32_t max_frame_size_ = 16384;
    // The largest header list the server takes, once it announced one.
    std::optional<std::uint32_t> max_header_list_;
    bool decoder_failed_ = false;
    bool in_header_block_ = false;
    std::size_t block_bytes_ = 0;
    int block_frames_ = 0;
    Clock::time_point block_started_{};
    std::optional<Clock::time_point> paused_until_;
    // The waiting stream waits for its workstation's opening, not the ledger's.
    bool paced_ = false;
    // The header block frame being read: how far into its payload, and where its piece of the
    // block begins and ends (padding and priority fields aside); the end is found once the pad
    // length is read.
    std::uint32_t frame_length_ = 0;
    std::uint32_t frame_at_ = 0;
    std::uint32_t fragment_begin_ = 0;
    std::optional<std::uint32_t> fragment_end_;
    // The new stream's block held back, from its HEADERS frame's head on.
    std::optional<Held> held_;
    std::string held_bytes_;
    // While from_client() reads a frame: the client's bytes after it, as far as they were read
    // (the start of a held stream's message, if it came with its header block).
    std::string_view following_;
    // At most `streams_per_connection`.
    std::vector<Stream> streams_;
    std::uint32_t last_client_stream_ = 0;
    // The last of the client's streams whose header block went on to the server.
    std::uint32_t last_passed_stream_ = 0;
    // Streams that ended here while the client was still sending its request, the latest few:
    // its trailers may still come on one of them, once, and the DATA it sent before it heard of
    // the end, within the stream's window (what the server granted it, less what it sent).
    struct Ended {
        std::uint32_t id = 0;
        std::int64_t window = 0;
    };
    std::deque<Ended> may_trail_;
    bool stream_opened_ = false;
    // The last stream the server's GOAWAY said it would start.
    std::uint32_t server_last_stream_ = 0x7fff'ffff;
    // The client's SETTINGS_INITIAL_WINDOW_SIZE, and the connection's window, both as HTTP/2
    // starts them.
    std::int64_t initial_window_ = 65'535;
    std::int64_t connection_window_ = 65'535;
    // The server's SETTINGS_INITIAL_WINDOW_SIZE: as the client last acknowledged it, as each of
    // the server's SETTINGS not acknowledged yet leaves it, and the largest of these, the window
    // a client may take a new stream to have (it applies a SETTINGS before it acknowledges it).
    std::int64_t acknowledged_request_window_ = 65'535;
    std::deque<std::int64_t> unacknowledged_request_windows_;
    std::int64_t request_window_ = 65'535;
    int answering_ = 0;
    int blocked_ = 0;
    std::optional<Clock::time_point> connection_blocked_since_;
    std::optional<std::string_view> fault_;
    // While a stream without a token waits: the client's frames after it, read ahead as far as
    // the next new stream's header block.
    struct Ahead {
        FrameReader reader{0};
        std::size_t scanned = 0;
        // The new stream whose block is being read, and the block so far.
        std::uint32_t stream = 0;
        bool priority = false;
        bool in_block_frame = false;
        std::string frame;
        std::string block;
        // Decoded, or given up: something else came first.
        bool done = false;
    };
    std::optional<Ahead> ahead_;
    // The stream whose header block was decoded ahead, and whether it could be: its frames are
    // not decoded again when they are read.
    std::optional<std::pair<std::uint32_t, bool>> decoded_ahead_;
    // The stream of the header block being read.
    std::uint32_t block_stream_ = 0;
    // The new stream waiting for an opening, and since when; 0 when none waits.
    std::uint32_t waiting_stream_ = 0;
    Clock::time_point waiting_since_{};
    // Streams the gate reset whose RST_STREAM the transport has yet to get, at the next frame's
    // end; and the frames for the client.
    std::vector<std::uint32_t> resets_for_transport_;
    std::string to_client_;
    // Answers the gate gives calls a share refused lately, each at the end of its back-off; at
    // most as many as the streams a connection may hold, past which they go at once.
    struct Deferred {
        Clock::time_point at;
        std::string frames;
    };
    std::vector<Deferred> deferred_answers_;
    bool server_spoke_ = false;
    std::optional<std::string_view> refusal_;
    bool shed_ = false;
    bool released_ = false;
};

// A RST_STREAM frame for `stream` with `code`.
std::string rst_stream_frame(std::uint32_t stream, std::uint32_t code);

}  // namespace velmarin::server
