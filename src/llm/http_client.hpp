#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace velmarin::llm {

// Where a child listens: on a Unix socket, or on a port of 127.0.0.1 that asks for a key.
struct HttpEndpoint {
    std::filesystem::path unix_socket;  // empty: loopback TCP
    std::uint16_t port = 0;
    std::string api_key;  // sent as a bearer token when not empty
};

struct HttpReply {
    long status = 0;
    std::string body;  // the bytes as they came, at most the client's limit
};

// Plain HTTP to one child on this machine, one request at a time; the connection is kept between
// requests. No proxy is ever consulted: the child is on this machine.
class HttpClient {
  public:
    // The text of a failure is the transport's.
    // A request in progress is abandoned soon after `abort` turns true.
    static std::expected<HttpClient, std::string> open(HttpEndpoint endpoint,
                                                       const std::atomic<bool>* abort = nullptr);

    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    std::expected<HttpReply, std::string> get(std::string_view path,
                                              std::chrono::milliseconds timeout);
    std::expected<HttpReply, std::string> post_json(std::string_view path, const std::string& body,
                                                    std::chrono::milliseconds timeout);

  private:
    struct Handle;
    explicit HttpClient(std::unique_ptr<Handle> handle);
    std::expected<HttpReply, std::string> perform(std::chrono::milliseconds timeout);

    std::unique_ptr<Handle> handle_;
};

}  // namespace velmarin::llm
