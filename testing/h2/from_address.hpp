#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Passes on every connection made to a port of its own on 127.0.0.1 to a server on loopback,
// connecting from another loopback address: a gRPC channel, which cannot choose the address it
// connects from, so plays a client of its own (the server's gate bounds each client address).
namespace velmarin::testing {

class FromAddress {
  public:
    // Connections to port() reach 127.0.0.1:`server_port` from `source` (127.0.0.0/8). Throws
    // std::runtime_error when it cannot listen.
    FromAddress(int server_port, std::string source);
    ~FromAddress();
    FromAddress(const FromAddress&) = delete;
    FromAddress& operator=(const FromAddress&) = delete;

    int port() const { return port_; }

  private:
    void accept_all();
    // Relays both ways until either side closes or the forwarder stops.
    void relay(int client, int server);

    int server_port_;
    std::string source_;
    int listening_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::thread> relays_;
    std::thread acceptor_;
};

}  // namespace velmarin::testing
