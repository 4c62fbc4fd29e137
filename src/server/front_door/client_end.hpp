#pragma once

#include <cstddef>
#include <optional>

struct ssl_st;

namespace velmarin::server {

// The TLS library writes to a client's socket itself, without MSG_NOSIGNAL: on a thread that
// works on clients' sockets a client gone must fail that write, not raise SIGPIPE in whatever
// process holds the gate. Called by such a thread before its first client.
void block_broken_pipes();

// The client's side of a connection through the gate: its socket, non-blocking, and the TLS session
// over it when the listener has TLS. Reads and writes move what they can at once and never wait.
class ClientEnd {
  public:
    // Takes `fd`, and `ssl` (already set on `fd`, in accept state) when there is TLS.
    ClientEnd(int fd, ssl_st* ssl);
    ~ClientEnd();
    ClientEnd(const ClientEnd&) = delete;
    ClientEnd& operator=(const ClientEnd&) = delete;

    int fd() const { return fd_; }

    enum class Handshake { Done, Waits, Failed };
    // Goes on with the TLS handshake as far as the bytes that came allow.
    Handshake handshake();
    // Whether the TLS layer has read the client's hello: its handshake is under way, the server's
    // answer sent or on its way.
    bool handshake_begun() const;
    // Whether the client and the server agreed on HTTP/2: ALPN "h2" over TLS, which a client
    // that offers no ALPN at all has not. Always over plain HTTP/2.
    bool speaks_h2() const;

    // Bytes moved, 0 when the socket must be waited for; nothing once the client has closed its
    // end or the connection has failed.
    std::optional<std::size_t> read(char* into, std::size_t room);
    std::optional<std::size_t> write(const char* from, std::size_t size);
    // Bytes the TLS layer has read from the socket but not yet handed out: the socket will not
    // tell of them again.
    bool holds_input() const;

    // Ends what the gate sends: TLS close_notify, then the socket's own end (FIN). False while
    // it must wait for the socket to take more; true once done (or failed: nothing more can go).
    bool end_output();
    // Drops what the client still sends, once the gate reads nothing more of it, without
    // copying it; whether the client has closed its end (or the connection has failed). A socket
    // closed with bytes of its client unread resets the connection: what the gate sent last and
    // the client's system has not taken yet (its GOAWAY) is dropped, and a client still writing
    // meets the reset before it comes to read.
    bool client_ended();
    // Whether client_ended() found the client's end closed: its socket is readable for good.
    bool input_ended() const { return input_ended_; }

    // Readiness of the socket that the TLS layer waits for beyond the plain wish to read (or to
    // write) that the caller has anyway: a read that must first write, a write that must first
    // read, a handshake or a close_notify under way.
    bool wants_readable() const { return write_waits_read_ || handshake_waits_read_; }
    bool wants_writable() const {
        return read_waits_write_ || handshake_waits_write_ || end_waits_write_;
    }

  private:
    int fd_;
    ssl_st* ssl_;
    bool handshake_waits_read_ = false;
    bool handshake_waits_write_ = false;
    bool read_waits_write_ = false;
    bool write_waits_read_ = false;
    bool end_waits_write_ = false;
    // The TLS layer failed: it may send nothing more, not even its close_notify.
    bool failed_ = false;
    bool output_ended_ = false;
    bool input_ended_ = false;
};

}  // namespace velmarin::server
