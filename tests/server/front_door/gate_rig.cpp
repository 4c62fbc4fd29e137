/*
 * Builds HTTP/2 frames byte by byte and drives them through a real gate on loopback, with the test
 * holding both ends. A GateClient connects over TCP or TLS and sends; the acceptor passes each
 * accepted socket to the gate, whose transport callback queues a descriptor in FakeTransport. The
 * test collects it with next() and plays the server on it through read_exactly(), read_to_end()
 * and write_all(). The descriptor queue is shared with the gate's callback, so a mutex guards it.
 * Over TLS a client must complete handshake() before it sends or reads.
 */
#include "gate_rig.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "infra/peer/identity.hpp"
#include "raw_h2.hpp"
#include "server/front_door/tls_context.hpp"

namespace velmarin::server::testing {

// The nine-byte head is big-endian: 24 bits of length, type, flags, 32 bits of stream. A length of
// 16384 (0x4000) gives 00 40 00.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::size_t length,
                  char fill) {
    std::string out{char(length >> 16), char(length >> 8), char(length),
                    char(type),         char(flags),       char(stream >> 24),
                    char(stream >> 16), char(stream >> 8), char(stream)};
    // A header block must decode: each byte 0x82 is a whole field (":method: GET").
    const bool block = type == 0x1 || type == 0x9;
    return out + std::string(length, block ? '\x82' : fill);
}

// Returns the block without a frame head. Each string's length goes in one byte, whose top bit
// would mean Huffman coding and whose value 127 would mean more length bytes follow, so names and
// values must stay within 126 bytes. "Bearer " takes 7 of them, leaving 119 for the token.
std::string request_block(std::string_view token, std::string_view path) {
    // ":method: POST", ":scheme: http", then literal fields without indexing.
    std::string block = "\x83\x86";
    const auto literal = [&](std::string_view name, std::string_view value) {
        // Zero marks a literal field, not indexed, whose name is spelled out. It is appended as a
        // char because the string literal "\0" would append nothing.
        block += '\0';
        block += char(name.size());
        block += name;
        block += char(value.size());
        block += value;
    };
    literal(":path", path);
    if (!token.empty()) {
        literal("authorization", "Bearer " + std::string(token));
    }
    return block;
}

// Flag 0x4 is END_HEADERS, so no CONTINUATION follows; 0x5 adds END_STREAM (0x1), for a request
// without a body.
std::string request_headers(std::uint32_t stream, std::string_view token, bool end_stream,
                            std::string_view path) {
    const auto block = request_block(token, path);
    const auto length = block.size();
    const std::string head{char(length >> 16),
                           char(length >> 8),
                           char(length),
                           char(0x1),
                           char(end_stream ? 0x5 : 0x4),
                           char(stream >> 24),
                           char(stream >> 16),
                           char(stream >> 8),
                           char(stream)};
    return head + block;
}

std::string open_request() {
    std::string block = "\x83\x86";
    constexpr std::string_view kPath = "/velmarin.v1.Pairing/Pair";
    block += '\0';
    block += char(5);
    block += ":path";
    block += char(kPath.size());
    block += kPath;
    // One length byte is enough while the block is under 256 bytes: here 2 + 1 + 1 + 5 + 1 + 25 =
    // 35. Without END_STREAM in the flags, the stream accepts DATA afterwards.
    return std::string{0, 0, char(block.size()), char(0x1), char(0x4), 0, 0, 0, 1} + block;
}

std::string data_frame(std::size_t size, char fill) {
    return frame(0x0, 0, 1, size, fill);
}

std::string data_frames(std::size_t count) {
    std::string out;
    for (std::size_t frame = 0; frame < count; ++frame) {
        // 16 KiB is the largest payload HTTP/2 permits by default. Letters repeat after 26 frames:
        // frame 0 and frame 26 are both 'a'.
        out += data_frame(16 * 1024, char('a' + frame % 26));
    }
    return out;
}

// Descriptors that next() returned are still owned here, so a test must not close them itself.
FakeTransport::~FakeTransport() {
    for (auto fd : fds_) {
        ::close(fd);
    }
}

// The callback captures this object, which must therefore outlive whatever holds the callback.
Transport FakeTransport::transport() {
    return [this](int fd) {
        {
            std::lock_guard lock(mutex_);
            fds_.push_back(fd);
        }
        handed_over_.notify_all();
    };
}

int FakeTransport::next(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Testing the count also catches an end queued before the call, and ignores spurious wakeups.
    // With two handed over and one taken, 2 > 1 holds at once and fds_[1] is returned.
    if (!handed_over_.wait_for(lock, limit, [this] { return fds_.size() > taken_; })) {
        return -1;
    }
    const int fd = fds_[taken_++];
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Counts ends already taken by next() too, and starts again from zero after let_go().
std::size_t FakeTransport::handed() const {
    std::lock_guard lock(mutex_);
    return fds_.size();
}

void FakeTransport::let_go() {
    std::lock_guard lock(mutex_);
    for (auto fd : fds_) {
        ::close(fd);
    }
    // Emptying the list keeps the destructor from closing the same numbers again, and taken_ must
    // go back with it, or next() would skip the ends that arrive later.
    fds_.clear();
    taken_ = 0;
}

GateRig::GateRig(std::shared_ptr<ssl_ctx_st> tls, GateSettings settings)
    : gate_(std::make_unique<Http2Gate>(transport_.transport(), std::move(tls), settings)),
      acceptor_(std::make_unique<Acceptor>(*SocketAddress::parse("127.0.0.1:0"))) {
    // Port 0 lets the kernel pick a free port, which port() reports. Accepting starts only once
    // the gate exists, because the callback holds a bare pointer to it.
    acceptor_->start(
        [gate = gate_.get()](int fd, const SocketAddress& peer) { return gate->take(fd, peer); });
}

GateRig::~GateRig() {
    // The acceptor goes first, since its callback points into the gate; the gate goes next, while
    // the transport its own callback uses is still alive.
    acceptor_.reset();
    gate_.reset();
}

std::shared_ptr<ssl_ctx_st> test_tls_context() {
    const auto identity = infra::make_peer_identity("Gate Test");
    if (!identity) {
        throw std::runtime_error(identity.error());
    }
    auto context = server_tls_context(identity->certificate_pem, identity->key_pem.expose());
    if (!context) {
        throw std::runtime_error(context.error());
    }
    return *context;
}

GateClient::GateClient(int port, bool tls, std::string from, std::string alpn) {
    // The gate may close the connection while the TLS layer writes to it.
    ::signal(SIGPIPE, SIG_IGN);
    fd_ = ::velmarin::testing::connect_from(port, from);
    if (fd_ < 0) {
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
    if (!tls) {
        return;
    }
    // No verify mode is set, and OpenSSL clients by default carry on when a certificate cannot be
    // verified, so a self-signed one does not stop the handshake.
    context_ = SSL_CTX_new(TLS_client_method());
    // A read that finds a record other than data (a session ticket) returns rather than wait on
    // the blocking socket for data that may never come.
    SSL_CTX_clear_mode(context_, SSL_MODE_AUTO_RETRY);
    if (!alpn.empty()) {
        // ALPN names travel with a length byte in front: "h2" becomes 02 68 32.
        std::string protocols(1, char(alpn.size()));
        protocols += alpn;
        SSL_CTX_set_alpn_protos(context_, reinterpret_cast<const unsigned char*>(protocols.data()),
                                unsigned(protocols.size()));
    }
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
}

GateClient::~GateClient() {
    // SSL_free() sends no close_notify and leaves the descriptor open, so the gate sees only the
    // TCP connection end.
    if (ssl_ != nullptr) {
        SSL_free(ssl_);
    }
    if (context_ != nullptr) {
        SSL_CTX_free(context_);
    }
    ::close(fd_);
}

bool GateClient::handshake() {
    if (ssl_ == nullptr) {
        return true;
    }
    const bool done = SSL_connect(ssl_) == 1;
    ERR_clear_error();
    return done;
}

bool GateClient::send(std::string_view bytes) {
    if (ssl_ == nullptr) {
        return write_all(fd_, bytes);
    }
    while (!bytes.empty()) {
        const int sent = SSL_write(ssl_, bytes.data(), int(bytes.size()));
        if (sent <= 0) {
            ERR_clear_error();
            return false;
        }
        bytes.remove_prefix(std::size_t(sent));
    }
    return true;
}

// An empty optional means try again, while 0 means the connection is over, whether by an orderly
// end or an error such as a reset.
std::optional<std::size_t> GateClient::read_some(char* into, std::size_t room,
                                                 std::chrono::milliseconds limit) {
    // Bytes already decrypted sit inside the TLS object, where poll() on the socket cannot see
    // them; waiting first could time out with data at hand.
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
        pollfd readable{.fd = fd_, .events = POLLIN, .revents = 0};
        if (::poll(&readable, 1, int(limit.count())) <= 0) {
            return std::nullopt;
        }
    }
    if (ssl_ == nullptr) {
        const auto got = ::recv(fd_, into, room, 0);
        return got > 0 ? std::size_t(got) : 0;
    }
    const int got = SSL_read(ssl_, into, int(room));
    if (got > 0) {
        return std::size_t(got);
    }
    // SSL_get_error() consults the thread's error queue, so the queue is cleared only afterwards,
    // and must be, lest a stale entry distort a later call.
    const int error = SSL_get_error(ssl_, got);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ) {
        return std::nullopt;
    }
    // A TCP end without close_notify is reported as a different error and leaves this false.
    close_notify_ = error == SSL_ERROR_ZERO_RETURN;
    return 0;
}

std::string GateClient::read(std::size_t size, std::chrono::milliseconds limit) {
    std::string out;
    char buffer[16 * 1024];
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < size && std::chrono::steady_clock::now() < deadline) {
        // The cap leaves bytes beyond `size` for the next read, and each wait gets only what
        // remains of the overall limit.
        const auto got = read_some(buffer, std::min(sizeof buffer, size - out.size()),
                                   std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now()));
        if (got && *got == 0) {
            break;
        }
        if (got) {
            out.append(buffer, *got);
        }
    }
    return out;
}

// Discards whatever was still unread, so replies of interest must be read first. Over TLS,
// reaching the end here also settles got_close_notify().
bool GateClient::closed_within(std::chrono::milliseconds limit) {
    char buffer[16 * 1024];
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto got = read_some(buffer, sizeof buffer,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now()));
        if (got && *got == 0) {
            return true;
        }
    }
    return false;
}

std::string read_to_end(int fd, std::chrono::milliseconds limit) {
    std::string out;
    char buffer[16 * 1024];
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
        // Waiting in slices of 100 ms rechecks the deadline regularly, though the last slice may
        // overrun it by up to that much.
        if (::poll(&readable, 1, 100) <= 0) {
            continue;
        }
        const auto got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        out.append(buffer, std::size_t(got));
    }
    return out;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into a false result instead of a SIGPIPE
        // that could end the process. A short write loops on with the rest.
        const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(std::size_t(sent));
    }
    return true;
}

std::string read_exactly(int fd, std::size_t size, std::chrono::milliseconds limit) {
    std::string out;
    char buffer[64 * 1024];
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < size && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&readable, 1, 100) <= 0) {
            continue;
        }
        // For 100000 bytes the first call asks for at most 65536; if all arrive, the next asks for
        // 34464, leaving later bytes in the socket.
        const auto got = ::recv(fd, buffer, std::min(sizeof buffer, size - out.size()), 0);
        if (got <= 0) {
            break;
        }
        out.append(buffer, std::size_t(got));
    }
    return out;
}

}  // namespace velmarin::server::testing
