/*
 * Runs an HTTP CONNECT proxy on a loopback port that ends the client's TLS itself and relays the
 * decrypted bytes to a local plain-text server. The constructor makes the certificate, writes it
 * to a temporary file, binds the listener and starts the acceptor thread last. accept_loop() hands
 * an accepted connection to its own thread, where serve() reads the CONNECT, opens the upstream
 * socket, answers 200 and copies bytes both ways. mutex_ guards the list of open sockets, which
 * the destructor shuts down to wake blocked threads before it joins them.
 */
#include "connect_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace velmarin::testing {

namespace {

constexpr std::size_t kMostHead = 8 * 1024;

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // would end the whole test process.
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        // send() may take only part of the data, so the loop goes on from the first byte not yet
        // taken.
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool send_text(int fd, std::string_view text) {
    return send_all(fd, text.data(), text.size());
}

// The request head, byte by byte, so nothing of the TLS handshake after it is consumed.
std::string read_head(int fd) {
    std::string head;
    char c = 0;
    while (head.size() < kMostHead && !head.ends_with("\r\n\r\n")) {
        if (::recv(fd, &c, 1, 0) != 1) {
            // An empty head has no space in it, so serve() answers a client that hung up early
            // with the 405.
            return {};
        }
        head += c;
    }
    return head;
}

// A socket connected to 127.0.0.1:<port>, or -1.
int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return fd;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return -1;
}

// The port of a loopback "host:port", or 0 for any other target.
int loopback_port(const std::string& target) {
    const auto colon = target.rfind(':');
    if (colon == std::string::npos) {
        return 0;
    }
    const std::string host = target.substr(0, colon);
    if (host != "127.0.0.1" && host != "localhost") {
        return 0;
    }
    const int port = std::atoi(target.c_str() + colon + 1);
    // atoi gives 0 when no digits follow the colon, which reads as "not a loopback target". The
    // upper bound keeps the cast to 16 bits in connect_loopback() from wrapping: 65537 would
    // otherwise become port 1.
    return port > 0 && port < 65536 ? port : 0;
}

void add_extension(X509* certificate, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is passed as issuer and as subject because it signs itself. The "hash" key
    // identifier is computed from the subject's public key, so the key must be set before this is
    // called.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) {
        throw std::runtime_error("the proxy's certificate extension could not be made");
    }
    // X509_add_ext stores a copy, appended at the end for -1, so the extension made here is still
    // ours to free.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

}  // namespace

struct ConnectProxy::Tls {
    SSL_CTX* context = nullptr;
    ~Tls() { SSL_CTX_free(context); }
};

ConnectProxy::ConnectProxy() : tls_(std::make_unique<Tls>()) {
    // A self-signed certificate for the loopback names, trusted by the tests as its own authority.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Valid from an hour ago until a day from now, so a small difference between clocks does not
    // make it "not yet valid".
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("loopback proxy"), -1, -1, 0);
    // Issuer equal to subject is what lets a client use this one certificate both as the authority
    // and as the server's own.
    X509_set_issuer_name(certificate, name);
    X509_set_pubkey(certificate, key);
    add_extension(certificate, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(certificate, NID_subject_key_identifier, "hash");
    add_extension(certificate, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    // Signing comes last because the signature covers the fields set above; a later change would
    // invalidate it.
    X509_sign(certificate, key, EVP_sha256());

    tls_->context = SSL_CTX_new(TLS_server_method());
    // The context takes its own references to the certificate and key, so both can be freed below
    // while it goes on using them.
    const bool usable = tls_->context != nullptr &&
                        SSL_CTX_use_certificate(tls_->context, certificate) == 1 &&
                        SSL_CTX_use_PrivateKey(tls_->context, key) == 1;

    std::string pattern =
        (std::filesystem::temp_directory_path() / "velmarin-proxy-ca-XXXXXX").string();
    // mkstemp creates the file and overwrites the X's in pattern with the name it chose, so the
    // path is read from pattern only afterwards.
    const int file = ::mkstemp(pattern.data());
    if (file >= 0) {
        ::close(file);
        authority_file_ = pattern;
        FILE* out = std::fopen(pattern.c_str(), "w");
        if (out != nullptr) {
            PEM_write_X509(out, certificate);
            std::fclose(out);
        }
    }
    X509_free(certificate);
    EVP_PKEY_free(key);
    if (!usable || authority_file_.empty()) {
        throw std::runtime_error("the proxy's TLS identity could not be made");
    }

    // The port stays zero in the address, so the kernel picks a free one and getsockname() reads
    // it back for url().
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("the proxy could not listen");
    }
    port_ = ntohs(address.sin_port);
    // Started last, since the thread uses listener_ at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

// Stops in a fixed order. Setting the flag and shutting the sockets down under the lock wakes
// threads blocked in recv or in TLS. Joining the acceptor next means connections_ can no longer
// grow while it is walked. The lock is released before the joins because a finishing connection
// thread needs it to remove its socket.
ConnectProxy::~ConnectProxy() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (int fd : open_connections_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    acceptor_.join();
    for (auto& connection : connections_) {
        connection.join();
    }
    ::close(listener_);
    // The overload with an error code does not throw when the file is already gone, which matters
    // in a destructor.
    std::error_code ignored;
    std::filesystem::remove(authority_file_, ignored);
}

std::string ConnectProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> ConnectProxy::connects() const {
    std::lock_guard lock(mutex_);
    return connects_;
}

void ConnectProxy::accept_loop() {
    while (!stopping_) {
        pollfd waiting{.fd = listener_, .events = POLLIN, .revents = 0};
        // The 50 ms timeout bounds how long the loop takes to notice stopping_ when nobody
        // connects.
        if (::poll(&waiting, 1, 50) <= 0) {
            continue;
        }
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        std::lock_guard lock(mutex_);
        // Checked again under the lock: a connection accepted after the destructor walked
        // open_connections_ would miss its shutdown, and the join could then wait for it forever.
        if (stopping_) {
            ::close(fd);
            break;
        }
        open_connections_.push_back(fd);
        connections_.emplace_back([this, fd] {
            serve(fd);
            // Removal and close share one locked section, so the destructor cannot shut down a
            // descriptor number that has already been closed and reused.
            std::lock_guard guard(mutex_);
            std::erase(open_connections_, fd);
            ::close(fd);
        });
    }
}

void ConnectProxy::serve(int client) {
    const std::string head = read_head(client);
    const auto first = head.find(' ');
    const auto second = head.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos ||
        head.substr(0, first) != "CONNECT") {
        send_text(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    const std::string target = head.substr(first + 1, second - first - 1);
    {
        std::lock_guard lock(mutex_);
        // Recorded before the target is checked, so connects() also lists targets that get the
        // 502.
        connects_.push_back(target);
    }
    const int port = loopback_port(target);
    const int upstream = port > 0 ? connect_loopback(port) : -1;
    if (upstream < 0) {
        send_text(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    // Ends the TLS session and closes the upstream socket on each return below. The client socket
    // is left open here because the thread in accept_loop() closes it after serve() returns.
    struct Closing {
        int fd;
        SSL* ssl;
        ~Closing() {
            if (ssl != nullptr) {
                SSL_shutdown(ssl);
                SSL_free(ssl);
            }
            ::close(fd);
        }
    } open{.fd = upstream, .ssl = nullptr};
    // Goes out in plain text on the client socket; the TLS handshake may start only after it.
    if (!send_text(client, "HTTP/1.1 200 Connection established\r\n\r\n")) {
        return;
    }
    open.ssl = SSL_new(tls_->context);
    SSL* ssl = open.ssl;
    if (ssl == nullptr || SSL_set_fd(ssl, client) != 1 || SSL_accept(ssl) != 1) {
        return;
    }
    char buffer[16 * 1024];
    while (!stopping_) {
        pollfd both[2] = {{.fd = client, .events = POLLIN, .revents = 0},
                          {.fd = upstream, .events = POLLIN, .revents = 0}};
        // Bytes OpenSSL has already decrypted are invisible to poll(), so with some pending the
        // wait is skipped; otherwise they could sit there until the client sent more. The 100 ms
        // timeout lets the loop see stopping_.
        if (SSL_pending(ssl) == 0 && ::poll(both, 2, 100) <= 0) {
            continue;
        }
        // Any event counts, not just POLLIN: a hang-up or error makes the read fail, and that ends
        // the tunnel.
        if (SSL_pending(ssl) > 0 || both[0].revents != 0) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0 || !send_all(upstream, buffer, static_cast<std::size_t>(n))) {
                return;
            }
        }
        if (both[1].revents != 0) {
            const ssize_t n = ::recv(upstream, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return;  // the origin closed: so does the tunnel, after its close_notify
            }
            if (SSL_write(ssl, buffer, static_cast<int>(n)) != n) {
                return;
            }
        }
    }
}

}  // namespace velmarin::testing
