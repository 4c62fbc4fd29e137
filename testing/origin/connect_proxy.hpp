#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmarin::testing {

// A loopback HTTPS proxy, as a practice's network may put between the server and the internet:
// it answers CONNECT with "200 Connection established" and then itself plays the origin that was
// named, over TLS with a certificate of its own for 127.0.0.1 and localhost, passing the plain
// bytes on to that loopback address. So a loopback Origin reached through it as
// https://127.0.0.1:<origin port>/ is an HTTPS origin behind a proxy; clients trust it through
// authority_file(). Only loopback targets are reached.
class ConnectProxy {
  public:
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    // "http://127.0.0.1:<port>", the form https_proxy takes.
    std::string url() const;
    // The PEM file of the certificate the proxy answers with, to trust as an authority.
    const std::filesystem::path& authority_file() const { return authority_file_; }
    // The "host:port" of every CONNECT so far, in arrival order.
    std::vector<std::string> connects() const;

  private:
    struct Tls;
    void accept_loop();
    void serve(int client);

    std::unique_ptr<Tls> tls_;
    std::filesystem::path authority_file_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> connects_;
    std::vector<int> open_connections_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace velmarin::testing
