#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "server/front_door/socket_address.hpp"

namespace velmarin::server {

// Takes the connections of a listener and hands each on. The gRPC library's own accept loop gives
// up for good the first time the process runs out of descriptors; this one waits and takes up
// again once some are free.
class Acceptor {
  public:
    // Binds and listens on `bind`. Throws "bind <address>" over the system's reason.
    explicit Acceptor(const SocketAddress& bind);
    ~Acceptor();
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;

    // The address bound, with the port the system chose for port 0.
    const SocketAddress& local() const { return local_; }

    // A connection just accepted, non-blocking, and the address it comes from; the hand-off owns
    // it, and answers whether it takes more at once. When it does not, the loop waits a moment,
    // and the connections wait in the system's bounded queue, holding no descriptor of ours.
    using HandOff = std::function<bool(int fd, const SocketAddress& peer)>;

    // Starts handing connections to `hand_off`, which must stay callable until the close.
    void start(HandOff hand_off);
    // Stops taking connections and closes the listening socket; those that wait are refused.
    void close();

  private:
    void run(const HandOff& hand_off);
    // Waits up to `timeout_ms` for the close; true when it was asked for.
    bool wait_for_close(int timeout_ms);

    int listen_fd_ = -1;
    int wake_fd_ = -1;
    SocketAddress local_;
    HandOff hand_off_;
    std::thread thread_;
    std::atomic<bool> closed_{false};
};

}  // namespace velmarin::server
