/*
 * Moves bytes between a non-blocking client socket and its caller, through OpenSSL or directly
 * when ssl_ is null. TLS may need the socket ready in the direction opposite to the call made; the
 * calls note this in flags that wants_readable() and wants_writable() report, and the caller
 * repeats the call once the socket is ready. At the end, end_output() closes the sending side and
 * client_ended() drops input until the client closes too.
 */
#include "server/front_door/client_end.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmarin::server {

void block_broken_pipes() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The mask belongs to the calling thread alone, and threads it starts later inherit it.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

namespace {

// What one call drops of a client's bytes at most: more than a socket holds.
constexpr std::size_t kDroppedAtOnce = std::size_t(1) << 30;

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// The TLS layer's reason for a call that returned `result`, its error queue emptied.
int tls_error(SSL* ssl, int result) {
    // SSL_get_error looks at the thread's error queue, so it must come before the clearing; an
    // entry left behind could make a later call on another session look failed.
    const int error = SSL_get_error(ssl, result);
    ERR_clear_error();
    return error;
}

}  // namespace

ClientEnd::ClientEnd(int fd, ssl_st* ssl) : fd_(fd), ssl_(ssl) {}

ClientEnd::~ClientEnd() {
    if (ssl_ != nullptr) {
        SSL_free(ssl_);
    }
    ::close(fd_);
}

ClientEnd::Handshake ClientEnd::handshake() {
    if (ssl_ == nullptr) {
        return Handshake::Done;
    }
    const int result = SSL_do_handshake(ssl_);
    // Cleared on every attempt, so that a wait already met does not keep the caller polling for
    // it.
    handshake_waits_read_ = handshake_waits_write_ = false;
    if (result == 1) {
        return Handshake::Done;
    }
    switch (tls_error(ssl_, result)) {
        case SSL_ERROR_WANT_READ:
            handshake_waits_read_ = true;
            return Handshake::Waits;
        case SSL_ERROR_WANT_WRITE:
            handshake_waits_write_ = true;
            return Handshake::Waits;
        default:
            failed_ = true;
            return Handshake::Failed;
    }
}

bool ClientEnd::handshake_begun() const {
    return ssl_ == nullptr || SSL_in_before(ssl_) == 0;
}

bool ClientEnd::speaks_h2() const {
    if (ssl_ == nullptr) {
        return true;
    }
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_, &protocol, &length);
    // Without an agreed protocol the length is 0, and the null pointer never reaches memcmp.
    return length == 2 && std::memcmp(protocol, "h2", 2) == 0;
}

std::optional<std::size_t> ClientEnd::read(char* into, std::size_t room) {
    if (ssl_ == nullptr) {
        const auto got = ::recv(fd_, into, room, 0);
        if (got < 0 && would_block(errno)) {
            return 0;
        }
        // recv gives 0 when the client has closed. That must not be passed on as 0, which tells
        // the caller to wait; for the same reason `room` must be above zero.
        if (got <= 0) {
            return std::nullopt;
        }
        return std::size_t(got);
    }
    const int got = SSL_read(ssl_, into, int(room));
    read_waits_write_ = false;
    if (got > 0) {
        return std::size_t(got);
    }
    switch (tls_error(ssl_, got)) {
        case SSL_ERROR_WANT_READ:
            return 0;
        case SSL_ERROR_WANT_WRITE:
            read_waits_write_ = true;
            return 0;
        case SSL_ERROR_ZERO_RETURN:  // the client's close_notify
            return std::nullopt;
        default:
            failed_ = true;
            return std::nullopt;
    }
}

std::optional<std::size_t> ClientEnd::write(const char* from, std::size_t size) {
    if (ssl_ == nullptr) {
        const auto sent = ::send(fd_, from, size, MSG_NOSIGNAL);
        if (sent < 0 && would_block(errno)) {
            return 0;
        }
        if (sent < 0) {
            return std::nullopt;
        }
        return std::size_t(sent);
    }
    // After a wait, OpenSSL by default expects the same buffer and size again. `size` must fit an
    // int.
    const int sent = SSL_write(ssl_, from, int(size));
    write_waits_read_ = false;
    if (sent > 0) {
        return std::size_t(sent);
    }
    switch (tls_error(ssl_, sent)) {
        case SSL_ERROR_WANT_WRITE:
            return 0;
        case SSL_ERROR_WANT_READ:
            write_waits_read_ = true;
            return 0;
        default:
            failed_ = true;
            return std::nullopt;
    }
}

bool ClientEnd::holds_input() const {
    return ssl_ != nullptr && SSL_pending(ssl_) > 0;
}

bool ClientEnd::end_output() {
    if (output_ended_) {
        return true;
    }
    // The TLS layer may send nothing more once it has failed.
    if (ssl_ != nullptr && !failed_ && SSL_is_init_finished(ssl_)) {
        // A result of 0 means that close_notify went out and the client's has not come; that is
        // enough here, so only a negative result can lead to a wait.
        const int result = SSL_shutdown(ssl_);
        end_waits_write_ = false;
        if (result < 0 && tls_error(ssl_, result) == SSL_ERROR_WANT_WRITE) {
            end_waits_write_ = true;
            return false;
        }
    }
    ::shutdown(fd_, SHUT_WR);
    output_ended_ = true;
    return true;
}

bool ClientEnd::client_ended() {
    // Dropped where they lie, uncopied (MSG_TRUNC): a client that keeps sending costs a call or
    // two a turn however fast it sends, and the end that follows them is seen in the same turn.
    for (int turn = 0; turn < 2 && !input_ended_; ++turn) {
        // If 5,000 bytes and then a FIN have come, the first turn gets 5,000 and the second gets
        // 0, which sets the flag.
        const auto got = ::recv(fd_, nullptr, kDroppedAtOnce, MSG_TRUNC | MSG_DONTWAIT);
        if (got > 0) {
            continue;
        }
        // An error other than would-block counts as an end as well, so a reset connection is not
        // waited on.
        input_ended_ = got == 0 || !would_block(errno);
        break;
    }
    return input_ended_;
}

}  // namespace velmarin::server
