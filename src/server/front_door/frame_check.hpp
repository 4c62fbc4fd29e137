#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "server/front_door/frame_limits.hpp"
#include "server/front_door/frame_reader.hpp"
#include "server/front_door/stream_ledger.hpp"

namespace velmarin::server {

// Reads the frames of one HTTP/2 connection both ways, ahead of the gRPC transport and of the
// client, and says when the connection must be closed. gRPC starts a call for every stream a
// client opens and keeps its thread until the answer is sent, and buffers a header block of any
// length: so the streams a client holds open, opens and resets (or makes the server reset) are
// bounded here, and so is the time an answer may wait on a client that does not take it.
class FrameCheck {
  public:
    using Clock = std::chrono::steady_clock;

    // `client`: the ledger's entry for the connection's client; `now`: when it was accepted.
    FrameCheck(std::shared_ptr<StreamLedger> ledger, std::shared_ptr<ClientStreams> client,
               Clock::time_point now);
    ~FrameCheck();
    FrameCheck(const FrameCheck&) = delete;
    FrameCheck& operator=(const FrameCheck&) = delete;

    // Take the next bytes of each side. Nothing while they are within the limits; once they are
    // not, the reason, for the log, and the same reason for all that follows. A check that has
    // given a reason holds no stream in the ledger any more.
    // The client's bytes are taken up to a new stream that must wait for its client's next token
    // (the head of its HEADERS taken, so `waits()`): `taken` says how many were, and the rest is
    // to be given again, with what follows, once the ledger lets the stream through and
    // `resume()` has opened it. Nothing is taken while it waits.
    std::optional<std::string_view> from_client(std::string_view bytes, Clock::time_point now,
                                                std::size_t* taken = nullptr);
    std::optional<std::string_view> from_server(std::string_view bytes, Clock::time_point now);
    // The limits of time, and a cut-off the ledger decided: to be asked about once a second, and
    // at once when the ledger has cut a connection off.
    std::optional<std::string_view> due(Clock::time_point now);

    // Whether a new stream waits for its client's next token.
    bool waits() const { return waiting_stream_ != 0; }
    // The ledger gave the waiting stream its token: it opens, within the other bounds; the reason
    // when it may not.
    std::optional<std::string_view> resume(Clock::time_point now);
    // Who holds the check, for the caller to find it again among those the ledger lets through.
    void set_owner(std::uint64_t owner) { owner_ = owner; }
    std::uint64_t owner() const { return owner_; }

    // Streams opened by the client that the server has not finished.
    std::size_t open_streams() const { return streams_.size(); }
    // Whether the client has opened a stream (sent HEADERS) yet.
    bool stream_opened() const { return stream_opened_; }

    // For the ledger: how much the connection has lately reset, whether it is settled and light,
    // and a cut-off it decided for this connection while another one asked.
    double resets_drawn(Clock::time_point now) const { return resets_.drawn(now); }
    double opens_drawn(Clock::time_point now) const { return opens_.drawn(now); }
    // Answers under way that a window below the least initial one holds back, as last counted.
    int blocked_answers() const { return blocked_; }
    bool settled_and_light(Clock::time_point now) const;
    void cut_off(std::string_view reason) { fail(reason); }
    // The connection is closed: its streams and its turn go at once.
    void closed() { release(); }

  private:
    struct Stream {
        std::uint32_t id = 0;
        // What the server may still send on it.
        std::int64_t window = 0;
        // The server's HEADERS are out and its END_STREAM is not.
        bool answering = false;
        std::optional<Clock::time_point> blocked_since;
    };

    std::optional<std::string_view> client_frame(const FrameReader::Event& event,
                                                 Clock::time_point now);
    std::optional<std::string_view> server_frame(const FrameReader::Event& event,
                                                 Clock::time_point now);
    std::optional<std::string_view> header_block(const FrameHead& head);
    std::optional<std::string_view> client_opens(std::uint32_t id, Clock::time_point now);
    void client_setting(std::uint16_t id, std::uint32_t value, Clock::time_point now);
    Stream* find(std::uint32_t id);
    void finish(std::uint32_t id, Clock::time_point now);
    void mark(Stream& stream, Clock::time_point now) const;
    void mark_connection(Clock::time_point now);
    std::optional<std::string_view> fail(std::string_view reason);
    // Counts the answers held back again and tells the ledger; the reason when there are too many.
    std::optional<std::string_view> count_blocked();
    void release();

    std::shared_ptr<StreamLedger> ledger_;
    std::shared_ptr<ClientStreams> client_;
    const FrameLimits limits_;
    const Clock::time_point since_;
    // What this connection itself opened and reset lately, at its client's rates, and at the
    // rate of a light user.
    TokenBucket opens_;
    TokenBucket resets_;
    TokenBucket light_opens_;
    TokenBucket light_resets_;
    FrameReader client_reader_{24};
    FrameReader server_reader_{0};
    bool in_header_block_ = false;
    std::size_t block_bytes_ = 0;
    int block_frames_ = 0;
    // At most `streams_per_connection`.
    std::vector<Stream> streams_;
    std::uint32_t last_client_stream_ = 0;
    bool stream_opened_ = false;
    // The last stream the server's GOAWAY said it would start.
    std::uint32_t server_last_stream_ = 0x7fff'ffff;
    // The client's SETTINGS_INITIAL_WINDOW_SIZE, and the connection's window, both as HTTP/2
    // starts them.
    std::int64_t initial_window_ = 65'535;
    std::int64_t connection_window_ = 65'535;
    int answering_ = 0;
    int blocked_ = 0;
    std::optional<Clock::time_point> connection_blocked_since_;
    std::optional<std::string_view> fault_;
    // The new stream waiting for a token, and since when; 0 when none waits.
    std::uint32_t waiting_stream_ = 0;
    Clock::time_point waiting_since_{};
    std::uint64_t owner_ = 0;
    // No longer among the client's connections.
    bool released_ = false;
};

}  // namespace velmarin::server
