#pragma once

#include <grpcpp/server.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/front_door/frame_check.hpp"
#include "server/front_door/socket_address.hpp"

struct ssl_ctx_st;

namespace velmarin::server {

// Stands between a listener's clients and the gRPC transport. It takes each accepted connection,
// ends its TLS when the listener has TLS, reads the frames the client sends through a FrameCheck,
// and relays both ways over a socket pair whose other end the transport serves. A connection that
// breaks the limits is closed, so a flood of resets or of CONTINUATION frames never reaches the
// transport beyond them. One thread relays every connection of the listener.
class Http2Gate {
  public:
    // `tls`: the listener's TLS context, or null for plain HTTP/2. `server` must outlive the gate.
    Http2Gate(grpc::Server& server, std::shared_ptr<ssl_ctx_st> tls, FrameLimits limits);
    ~Http2Gate();
    Http2Gate(const Http2Gate&) = delete;
    Http2Gate& operator=(const Http2Gate&) = delete;

    // Takes a connection just accepted from `peer`; any thread.
    void take(int fd, const SocketAddress& peer);
    // From now on no connection is handed to the transport; those it serves are relayed on.
    void refuse_new();
    // Once the transport has closed its connections: waits, two seconds at most, until every
    // connection has passed on to its client what the transport wrote before it closed. The end
    // of a call's answer may still be in the relay when the transport is done, and a stop must
    // not drop it; a client that reads nothing cannot hold the stop longer.
    void wait_flushed() const;

  private:
    struct Connection;

    void run();
    void take_waiting();
    void pump(Connection& connection);
    // False when it must wait for free descriptors; closed when it can never be handed over.
    bool hand_over(Connection& connection);
    void retry_awaiting();
    void watch(Connection& connection);
    void close(Connection& connection);
    void close_stale_handshakes();
    std::shared_ptr<ResetAllowance> allowance_of(const SocketAddress& peer);
    void forget_whole_allowances();
    void note_cut_off(std::string_view reason);

    grpc::Server& server_;
    std::shared_ptr<ssl_ctx_st> tls_;
    FrameLimits limits_;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    std::mutex waiting_mutex_;
    std::vector<std::pair<int, SocketAddress>> waiting_;
    std::atomic<bool> refusing_{false};
    std::atomic<bool> stopping_{false};
    std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
    // Their number, for other threads.
    std::atomic<std::size_t> open_{0};
    std::uint64_t next_id_ = 1;
    std::vector<std::uint64_t> closed_;
    std::deque<std::uint64_t> awaiting_;
    // By client address; one is forgotten once it is whole again and no connection holds it.
    std::unordered_map<std::string, std::shared_ptr<ResetAllowance>> allowances_;
    // Cut-offs since the last warning, which comes at most once a minute.
    int cut_off_ = 0;
    std::chrono::steady_clock::time_point last_warning_{};
    std::thread thread_;
};

}  // namespace velmarin::server
