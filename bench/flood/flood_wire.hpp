#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The bench's own HTTP/2 frames and connections, as a hostile client writes them: from any
// loopback address, with any settings, never following the protocol's limits unless asked to.
namespace velmarin::bench::wire {

inline constexpr std::uint16_t kInitialWindowSize = 0x4;

// A whole frame.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload);
std::string settings(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& values);

struct Request {
    std::uint32_t stream = 1;
    // Empty: the HEADERS carry no :path at all.
    std::string_view path;
    // More fields after the usual ones, such as grpc-timeout.
    std::vector<std::pair<std::string, std::string>> extra;
    bool end_stream = false;
};
// A request's HEADERS, ending the header block. Names and values under 127 bytes.
std::string headers(const Request& request);

// DATA carrying `payload`; with `padded`, a pad length of 4 and four bytes of padding.
std::string data(std::uint32_t stream, std::string_view payload, bool end_stream, bool padded);
// RST_STREAM(CANCEL).
std::string rst_stream(std::uint32_t stream);
// One gRPC message: no compression, its length, its bytes.
std::string grpc_message(std::string_view serialized);

// The first bytes of a TLS ClientHello that announces far more: a handshake never finished.
std::string half_client_hello();

struct Endpoint {
    int port = 0;
    bool tls = false;
    // The loopback address the connection comes from ("127.0.3.7"); none: the kernel's choice.
    std::optional<std::string> source;
};

// One connection to 127.0.0.1. Reads and drops whatever the server sends, and never grants
// window unless told to.
class Connection {
  public:
    // Connects, finishes TLS (ALPN "h2", no certificate check) when asked, and sends the preface,
    // `settings_frame` and a SETTINGS acknowledgement. Nothing when any of it fails.
    static std::unique_ptr<Connection> open(const Endpoint& endpoint,
                                            const std::string& settings_frame);
    // A TCP connection that only sends `bytes` (a half handshake), or nothing when that fails.
    static std::unique_ptr<Connection> open_raw(const Endpoint& endpoint, std::string_view bytes);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends all of `bytes`, reading and dropping meanwhile; false once the server has closed, or
    // has taken nothing for ten seconds (the connection is then given up).
    bool send(std::string_view bytes);
    // Reads and drops what is there without waiting; false once the server has closed.
    bool drain();
    std::uint64_t received() const { return received_; }
    // Streams the server has ended so far: HEADERS or DATA with END_STREAM, and unless told
    // otherwise its RST_STREAMs. A stream the transport resets still holds its place among the
    // connection's streams until its call has answered, so a flood that waits for those answers
    // counts only them.
    std::uint64_t ended() const { return ended_; }
    void count_resets_as_ends(bool count) { resets_end_ = count; }
    // Reads until at most `open` of the `opened` streams are still running, or until `limit`;
    // whether they came down that far.
    bool wait_until_open(std::uint64_t opened, std::uint64_t open, std::chrono::milliseconds limit);

  private:
    struct Tls;
    Connection() = default;
    long write_some(const char* data, std::size_t size);
    // Follows the frame heads of what the server sent.
    void take(const char* bytes, std::size_t size);

    int fd_ = -1;
    std::unique_ptr<Tls> tls_;
    std::uint64_t received_ = 0;
    std::uint64_t ended_ = 0;
    std::vector<bool> ended_streams_;
    bool resets_end_ = true;
    unsigned char head_[9] = {};
    std::size_t head_have_ = 0;
    std::uint64_t payload_left_ = 0;
    bool closed_ = false;
};

}  // namespace velmarin::bench::wire
