#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/front_door/frame_limits.hpp"
#include "server/front_door/token_bucket.hpp"

namespace velmarin::server {

class FrameCheck;

inline constexpr std::string_view kOpenedTooFast =
    "streams opened faster than any client opens them";

// The streams of one client (an IPv4 address, an IPv6 /64), shared by all its connections to one
// listener: a flood that reconnects starts with no more than it had.
struct ClientStreams {
    ClientStreams(const FrameLimits& limits, std::chrono::steady_clock::time_point now);

    int open = 0;
    // Answers its connections' windows hold back.
    int blocked = 0;
    TokenBucket opens;
    TokenBucket resets;
    // Its connections not yet cut off.
    std::vector<FrameCheck*> connections;
    // Its connections whose new stream waits for a token, in the order they are let through.
    std::deque<FrameCheck*> waiting;
};

// The streams of all clients of one listener, on its relay's thread. Where a bound shared by
// several connections is reached, the connection holding or using the most is cut off rather than
// the one asking: a workstation holding a few streams is still served while a flood holds many,
// also one sharing the flood's address (every local program of a sidecar's machine is 127.0.0.1).
// A client's opens beyond its allowance wait for its tokens, in turn (see FrameLimits::hold_limit);
// a connection that has been served for a while and asks for little goes first, and is let
// through a spent allowance of resets: a flood that reconnects gets no such standing.
class StreamLedger {
  public:
    using Clock = std::chrono::steady_clock;

    StreamLedger(FrameLimits limits, Clock::time_point now);

    const FrameLimits& limits() const { return limits_; }
    std::shared_ptr<ClientStreams> client(const std::string& key, Clock::time_point now);

    // A stream `asking`, a connection of `client`, opens: true when it is open, false when it
    // waits for the client's next token, which let_through() gives it; the reason when it may
    // not open.
    std::expected<bool, std::string_view> open(ClientStreams& client, FrameCheck& asking,
                                               Clock::time_point now);
    // The waiting connections whose client and listener have a token again, each given one, a
    // client at a time in turn (those whose next connection is settled and light first); each
    // is to be resumed (FrameCheck::resume) by the caller.
    std::vector<FrameCheck*> let_through(Clock::time_point now);
    // Whether a connection waits for a token.
    bool waiting() const { return !waiting_clients_.empty(); }
    // The bounds of an opening stream beyond its client's rate; the reason when it may not open.
    std::optional<std::string_view> count_in(ClientStreams& client, FrameCheck& asking);
    // Streams of `client` the server has finished, or that went with their connection.
    void finish(ClientStreams& client, int count);
    // A reset, of either side, on `asking`; the reason when it is one too many.
    std::optional<std::string_view> reset(ClientStreams& client, FrameCheck& asking,
                                          Clock::time_point now);

    // The answers `asking`, a connection of `client`, holds back changed by `change`; the reason
    // when it is to be closed for them.
    std::optional<std::string_view> blocked(ClientStreams& client, FrameCheck& asking, int change);

    // Whether another connection was cut off since the last call: its FrameCheck says so from
    // now on, and the caller closes it.
    bool take_cut_off();
    // Forgets the clients that no connection holds and that have all their allowances back.
    void forget_idle(Clock::time_point now);
    int open() const { return open_; }
    std::size_t clients() const { return clients_.size(); }

  private:
    // The client with the highest `weight` among those with connections.
    template <typename Weight>
    ClientStreams* heaviest(Weight weight);
    // Cuts off the connection of `client` with the highest `weight`, when it weighs more than
    // `than`; whether it did.
    template <typename Weight>
    bool cut_heaviest(ClientStreams& client, Weight weight, double than, std::string_view reason);

    // Takes a token of the client and of the listener, or neither.
    bool take_opening(ClientStreams& client, Clock::time_point now);

    FrameLimits limits_;
    int open_ = 0;
    int blocked_ = 0;
    TokenBucket opens_;
    // The listener's tokens ran out while a waiting client had its own.
    bool listener_short_ = false;
    // Clients with a connection waiting for a token.
    std::vector<ClientStreams*> waiting_clients_;
    TokenBucket resets_;
    bool cut_off_ = false;
    std::unordered_map<std::string, std::shared_ptr<ClientStreams>> clients_;
};

}  // namespace velmarin::server
