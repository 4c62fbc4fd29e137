#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "generated.hpp"

namespace velmarin::testing {

// One request as the origin saw it.
struct OriginRequest {
    std::string method;
    std::string path;
    std::optional<std::string> range;            // the Range header's value, when sent
    std::map<std::string, std::string> headers;  // names in lower case
};

// How the origin answers one path. By default: 200 with the whole body, or 206 with the asked
// part for a Range it can satisfy, 416 for one it cannot.
struct Route {
    // The body: fixed bytes, or a generated file (for sizes not worth holding in memory).
    std::string body;
    std::optional<GeneratedFile> generated;
    // A status to answer with instead, with a short text body (404, 500, or 200 to a Range).
    std::optional<int> status;
    bool ignore_range = false;  // 200 with the whole body even when a range is asked
    bool no_length = false;     // no Content-Length: the body ends when the connection closes
    std::optional<std::string> redirect;           // 302 to this location
    std::optional<std::uint64_t> range_starts_at;  // a 206 that claims to start elsewhere
    std::optional<std::uint64_t> stall_after;      // body bytes sent before going silent
    std::optional<std::uint64_t> reset_after;      // body bytes sent before a connection reset
    std::uint64_t bytes_per_second = 0;            // 0: as fast as the socket takes them
    std::chrono::milliseconds delay{0};            // silence before the answer's head
    std::map<std::string, std::string> extra_headers;
    // Decides the answer per request instead of the fields above (they are then ignored).
    std::function<Route(const OriginRequest&)> handler;

    std::uint64_t size() const { return generated ? generated->size() : body.size(); }
};

// An HTTP/1.1 origin on 127.0.0.1 (an ephemeral port) serving the routes a test gives it, one
// thread per connection, every answer closing its connection. Stalled answers wait until the
// origin is destroyed.
class Origin {
  public:
    Origin();
    ~Origin();
    Origin(const Origin&) = delete;
    Origin& operator=(const Origin&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path) const;

    // Serves `path` (exactly, without a query) from now on; replaces an earlier route.
    void serve(const std::string& path, Route route);
    // Every request so far, in arrival order; only those for `path` with the second form.
    std::vector<OriginRequest> requests() const;
    std::vector<OriginRequest> requests(std::string_view path) const;
    // How many answers have ended with their connection closed: whole, or cut off because the
    // client went away.
    std::size_t answers_ended() const;

  private:
    void accept_loop();
    void answer(int fd);
    void send_body(int fd, const Route& route, std::uint64_t from, std::uint64_t to);
    bool pause_for(std::chrono::nanoseconds delay);

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable stop_wake_;
    std::map<std::string, Route> routes_;
    std::vector<OriginRequest> requests_;
    std::vector<int> open_connections_;
    std::size_t answers_ended_ = 0;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace velmarin::testing
