#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmarin::server {

// How many connections one listener holds.
struct ConnectionLimits {
    // From one client (SocketAddress::client_key: an IPv4 address, an IPv6 /64).
    int per_client = 128;
    // From all clients together.
    int in_all = 1024;
};

// The connections of one listener, counted from the moment they are accepted, before any TLS
// work: who holds how many, and which are idle. A connection is idle from its acceptance until
// its client opens a stream on it, and again once its streams are all closed; its TLS handshake
// and the HTTP/2 preface do not count as use.
//
// A newcomer past a bound takes the place of an idle connection within that bound (the client's
// own, or any), which has no call a client would miss; when none is idle, it is refused. Those
// that never carried a call go first, in this order:
// - connections past their handshake that never opened a stream, those ready longest first: a
//   workstation calls as soon as its channel is up, within milliseconds, so one that has not is
//   either that moment's newcomer (the youngest, taken last) or held open by somebody who makes
//   no calls;
// - then handshakes, the oldest first: a workstation finishes its own in milliseconds, and a
//   handshake just begun may well be one, as the newcomer itself is;
// - and only then connections that carried calls, the longest idle first: a workstation's channel
//   between dictations, whose next call would wait for a new connection.
// A handshake, and a connection whose client never opens a stream, end after a while. Deadlines
// and idle times are made in order, so they are kept in queues in that order and only the oldest
// are ever looked at.
class ConnectionRoster {
  public:
    using Clock = std::chrono::steady_clock;

    struct Times {
        std::chrono::milliseconds handshake;
        // Counted from the connection's acceptance.
        std::chrono::milliseconds unused;
    };

    ConnectionRoster(ConnectionLimits limits, Times times);

    enum class Bound { None, PerClient, InAll };
    struct Admission {
        bool admitted = false;
        // The bound the newcomer met, if any.
        Bound bound = Bound::None;
        // A connection the newcomer takes the place of, to be closed now; already counted out.
        std::optional<std::uint64_t> displaced;
    };
    // Counts in connection `id` from `client`, unless it would pass a bound with no idle
    // connection to displace.
    Admission admit(std::uint64_t id, std::string client, Clock::time_point now);
    void handshake_done(std::uint64_t id);
    // Its client opened a stream: it is not displaced while it has one, nor ever ended as unused.
    void streams_opened(std::uint64_t id);
    // Its streams are all closed: it is idle from `now`.
    void streams_closed(std::uint64_t id, Clock::time_point now);
    // Counts it out (a connection not counted, or already out, is ignored).
    void leave(std::uint64_t id);
    // Counts out and answers the connections whose handshake, or whose time unused, is over.
    std::vector<std::uint64_t> expired(Clock::time_point now);

    std::size_t size() const { return entries_.size(); }

  private:
    // A connection that has been used and is idle again is Idle, no longer Unused.
    enum class Stage { Handshake, Unused, InUse, Idle };
    struct Entry {
        std::string client;
        Stage stage = Stage::Handshake;
        // Handshake: its acceptance. Idle: its last stream's close.
        Clock::time_point idle_since;
        // Unused: when its handshake ended, in the order of all handshakes' ends.
        std::uint64_t ready = 0;
    };
    struct Deadline {
        std::uint64_t id;
        Clock::time_point at;
    };

    // Whether a newcomer displaces `a` before `b`; neither in use.
    static bool displaced_before(const Entry& a, const Entry& b);
    // The client's connection a newcomer displaces first; none when all are in use.
    std::optional<std::uint64_t> first_displaced_of(const std::string& client) const;
    // The connection of all a newcomer displaces first; none when all are in use.
    std::optional<std::uint64_t> first_displaced();
    std::optional<std::uint64_t> longest_idle();
    bool still(std::uint64_t id, Stage stage) const;
    // Whether `id` is idle after a call, and has been since `since`.
    bool idle_since(std::uint64_t id, Clock::time_point since) const;

    ConnectionLimits limits_;
    Times times_;
    std::unordered_map<std::uint64_t, Entry> entries_;
    std::unordered_map<std::string, std::vector<std::uint64_t>> by_client_;
    // In order of acceptance; those that left or moved on are dropped when they come first.
    std::deque<Deadline> handshakes_;
    std::deque<Deadline> unused_;
    // Connections by the end of their handshake, the same way.
    std::deque<std::uint64_t> ready_;
    std::uint64_t handshakes_ended_ = 0;
    // Connections by the moment they became idle after a call (`at`); a connection that was in
    // use since is found there again under its later moment.
    std::deque<Deadline> idle_;
};

}  // namespace velmarin::server
