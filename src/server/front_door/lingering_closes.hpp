#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/sync/fair_share.hpp"
#include "server/front_door/client_end.hpp"
#include "server/front_door/socket_address.hpp"

namespace velmarin::server {

// Tells the client of a plain connection why the gate closes it, where the gate has spoken no
// HTTP/2 to it but its SETTINGS (`said_settings`): those SETTINGS where not said yet, a GOAWAY
// naming no stream (NO_ERROR: it took nothing more than its share) with `why`; then shuts the
// write side. What the socket does not take at once is not said.
void say_why_closed(int fd, bool said_settings, std::string_view why);

// Connections the gate has closed on its side: their last bytes (a GOAWAY) sent and their write
// side shut, each is kept a short while to read and drop what its client still sends, until the
// client closes its end. Closed at once, a socket with bytes of its client unread resets the
// connection, and a client still writing meets the reset (EPIPE, ECONNRESET) before it comes to
// read the GOAWAY: a gRPC client then fails its calls instead of opening a new connection for them.
// This is the lingering close of web servers, bounded three ways, so that it cannot be used to hold
// descriptors or the gate's thread: by time, by the bytes dropped of each, and by how many linger
// at once, past which the address holding the most (within the /64 holding the most) closes its
// oldest at once, so a flood closed as fast as it connects does not cut short a workstation's.
class LingeringCloses {
  public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        // How long a client has to close its end once its connection's end has gone out.
        std::chrono::milliseconds longest{2'000};
        // Connections lingering at once, at most.
        std::size_t at_once = 256;
        // What is dropped of one client's bytes at most: more than the windows a server grants a
        // client in flight. Past it nothing more is read, and the close comes at the deadline.
        std::size_t bytes = std::size_t(8) << 20;
    };

    explicit LingeringCloses(Limits limits);
    ~LingeringCloses();
    LingeringCloses(const LingeringCloses&) = delete;
    LingeringCloses& operator=(const LingeringCloses&) = delete;

    // Readable whenever a lingering client has sent something or closed its end: the owner's loop
    // watches it and calls serve().
    int fd() const { return epoll_fd_; }
    // Takes `client` of `peer`, whose last bytes and end have gone out (its socket's write side
    // shut); closes it at once if its client has closed its end already.
    void add(std::unique_ptr<ClientEnd> client, const SocketAddress& peer, Clock::time_point now);
    // Drops what the clients sent since, and closes those whose client closed its end.
    void serve();
    // Closes those lingering since `longest` or more.
    void expire(Clock::time_point now);
    std::size_t size() const { return lingering_.size(); }
    std::size_t at_once() const { return limits_.at_once; }

  private:
    struct Lingering {
        std::unique_ptr<ClientEnd> client;
        std::string network;
        std::string address;
        std::size_t dropped = 0;
    };
    enum class Drained { Waits, Full, Ended };
    Drained drain(Lingering& lingering);
    void close(std::uint64_t id);
    void watch(std::uint64_t id, int fd, bool readable, bool added);

    Limits limits_;
    int epoll_fd_ = -1;
    std::uint64_t next_id_ = 1;
    std::unordered_map<std::uint64_t, Lingering> lingering_;
    // Ids with their deadlines, in the order they came.
    std::deque<std::pair<std::uint64_t, Clock::time_point>> deadlines_;
    // How many linger from each /64 and address.
    app::FairShare<std::string> held_{3};
};

}  // namespace velmarin::server
