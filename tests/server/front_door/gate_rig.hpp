#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/front_door/acceptor.hpp"
#include "server/front_door/http2_gate.hpp"

struct ssl_st;
struct ssl_ctx_st;

// A gate on a loopback port with a transport of the test's own behind it, and clients that speak
// to it as a workstation, or an attacker, would.
namespace velmarin::server::testing {

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A frame of `type` on `stream` whose `length` bytes of payload are `fill`: the frame check reads
// the heads, the fields of SETTINGS, WINDOW_UPDATE and GOAWAY, and header blocks, whose bytes are
// fields that decode, whatever `fill`.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::size_t length,
                  char fill = '\0');
// A request's header block (HPACK, no compression), with `token` as its bearer token unless empty.
std::string request_block(std::string_view token,
                          std::string_view path = "/velmarin.v1.Catalog/ListModels");
// A request's HEADERS on `stream`, its block whole, ending the stream when `end_stream`.
std::string request_headers(std::uint32_t stream, std::string_view token, bool end_stream = false,
                            std::string_view path = "/velmarin.v1.Catalog/ListModels");
// A request on stream 1 that stays open for a minute (a pairing exchange's), for data_frame().
std::string open_request();
// A DATA frame on stream 1 whose `size` bytes of payload are `fill`: once open_request() has
// opened the stream, bytes the frame check lets through whatever their number (on no open
// request, few of them).
std::string data_frame(std::size_t size, char fill);
// `count` DATA frames of 16 KiB, each filled with its own letter in turn, so bytes lost or out of
// order show.
std::string data_frames(std::size_t count);

// Stands where the gRPC transport would: it keeps the socket pair's ends the gate hands over, and
// the test plays the server on each.
class FakeTransport {
  public:
    ~FakeTransport();
    Transport transport();
    // The next end handed over (blocking from now on), or -1 when none comes within `limit`.
    int next(std::chrono::milliseconds limit);
    std::size_t handed() const;
    // Closes every end handed over, as gRPC does once it lets go of its connections.
    void let_go();

  private:
    mutable std::mutex mutex_;
    std::condition_variable handed_over_;
    std::vector<int> fds_;
    std::size_t taken_ = 0;
};

// The gate and an accept loop for it on 127.0.0.1.
class GateRig {
  public:
    explicit GateRig(std::shared_ptr<ssl_ctx_st> tls = nullptr, GateSettings settings = {});
    ~GateRig();
    int port() const { return acceptor_->local().port(); }
    FakeTransport& transport() { return transport_; }

  private:
    FakeTransport transport_;
    std::unique_ptr<Http2Gate> gate_;
    std::unique_ptr<Acceptor> acceptor_;
};

// A TLS context for the gate, over a fresh self-signed certificate.
std::shared_ptr<ssl_ctx_st> test_tls_context();

// A client of the gate: a blocking socket from 127.0.0.1 (or `from`, another loopback address),
// over TLS when asked, offering `alpn` ("h2" by default; empty: no ALPN at all).
class GateClient {
  public:
    GateClient(int port, bool tls, std::string from = "127.0.0.1", std::string alpn = "h2");
    ~GateClient();
    GateClient(const GateClient&) = delete;
    GateClient& operator=(const GateClient&) = delete;

    // Whether the TLS handshake (if any) finished.
    bool handshake();
    bool send(std::string_view bytes);
    // Exactly `size` bytes, or what came before the end or `limit`.
    std::string read(std::size_t size, std::chrono::milliseconds limit);
    // Reads and drops until the gate closes the connection or `limit` passes; whether it closed.
    bool closed_within(std::chrono::milliseconds limit);
    // Over TLS: whether the gate's last word was close_notify.
    bool got_close_notify() const { return close_notify_; }
    int fd() const { return fd_; }

  private:
    // Up to `room` bytes; 0 at the end; nothing when none came within `limit`.
    std::optional<std::size_t> read_some(char* into, std::size_t room,
                                         std::chrono::milliseconds limit);

    int fd_ = -1;
    ssl_ctx_st* context_ = nullptr;
    ssl_st* ssl_ = nullptr;
    bool close_notify_ = false;
};

// Everything `fd` (a blocking socket) receives until the other end closes it or `limit` passes.
std::string read_to_end(int fd, std::chrono::milliseconds limit);
// Exactly `size` bytes from the blocking `fd`, or what came within `limit`.
std::string read_exactly(int fd, std::size_t size, std::chrono::milliseconds limit);
bool write_all(int fd, std::string_view bytes);

}  // namespace velmarin::server::testing
