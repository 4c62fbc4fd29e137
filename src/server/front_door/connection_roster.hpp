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
// A newcomer past a bound takes the place of the longest-idle connection within that bound (the
// client's own, or any), which has no call a client would miss; when none is idle, it is refused.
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
        // A connection the newcomer takes the place of, to be closed now.
        std::optional<std::uint64_t> displaced;
    };
    // Counts in connection `id` from `client`, unless it would pass a bound with no unused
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
        Clock::time_point idle_since;
    };
    struct Deadline {
        std::uint64_t id;
        Clock::time_point at;
    };

    // The client's longest-idle connection; none when all are in use.
    std::optional<std::uint64_t> longest_idle_of(const std::string& client) const;
    // The longest-idle connection of all; none when all are in use.
    std::optional<std::uint64_t> longest_idle();
    bool still(std::uint64_t id, Stage stage) const;
    // Whether `id` is idle, and has been since `since`.
    bool idle_since(std::uint64_t id, Clock::time_point since) const;

    ConnectionLimits limits_;
    Times times_;
    std::unordered_map<std::uint64_t, Entry> entries_;
    std::unordered_map<std::string, std::vector<std::uint64_t>> by_client_;
    // In order of acceptance; those that left or moved on are dropped when they come first.
    std::deque<Deadline> handshakes_;
    std::deque<Deadline> unused_;
    // Connections by the moment they became idle (`at`); a connection that was in use since
    // is found there again under its later moment.
    std::deque<Deadline> idle_;
};

}  // namespace velmarin::server
