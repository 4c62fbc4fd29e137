#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace velmarin::server {

// What the gRPC transport still holds of the connections the gate has closed. gRPC's synchronous
// server queues every call it reads until one of its threads takes it, and a call whose client
// went away stays queued, with its stream and its arena (some 14 KB), until then; the connection
// itself, and its end of the socket pair, last until its last queued call is taken. A client that
// closes connections with their calls open and opens new ones at once fills that queue faster than
// the threads empty it: about 100 MB a second. So a closed connection counts here with the calls
// it left open until gRPC has closed its end of the pair (its descriptor gone, or another socket
// in its place), and past `bound` calls left no new connection from an address that left any is
// handed to the transport: it waits until gRPC has taken them.
class TransportLeftovers {
  public:
    explicit TransportLeftovers(std::size_t bound) : bound_(bound) {}

    // A connection whose transport end is `transport_fd` closed from `address` with `calls` open
    // (at least one is counted: the connection's own state). Nothing when gRPC has already let
    // go of it.
    void left(int transport_fd, const std::string& address, std::size_t calls);
    // Forgets the connections gRPC has let go of; whether there were any.
    bool look();
    // Whether a new connection from `address` may be handed to the transport now: under the
    // bound; or, for an address that left nothing, under twice the bound, as a newcomer holding
    // nothing does not wait for another's leftovers unless they are many.
    bool has_room(const std::string& address) const;
    // The calls left by connections from `address`, and by all.
    std::size_t left_by(const std::string& address) const;
    std::size_t calls() const { return calls_; }
    bool empty() const { return held_.empty(); }

  private:
    struct Held {
        int fd;
        ino_t inode;
        dev_t device;
        std::string address;
        std::size_t calls;
    };

    std::size_t bound_;
    std::size_t calls_ = 0;
    std::vector<Held> held_;
};

}  // namespace velmarin::server
