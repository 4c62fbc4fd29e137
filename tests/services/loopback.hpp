#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmarin::services::testing_support {

// An in-process gRPC server on 127.0.0.1 with a port of the system's choice,
// serving the services it is given, and a channel to it.
class Loopback {
  public:
    // Services must outlive the server; `configure` may add options.
    explicit Loopback(const std::vector<grpc::Service*>& services,
                      void (*configure)(grpc::ServerBuilder&) = nullptr);
    ~Loopback();

    std::shared_ptr<grpc::Channel> channel() const { return channel_; }
    grpc::Server& server() const { return *server_; }

  private:
    std::unique_ptr<grpc::Server> server_;
    std::shared_ptr<grpc::Channel> channel_;
};

// Calls the method at `path` with one empty request message, whatever the
// method's kind, and returns the status that ends the call.
grpc::Status call_method(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                         const std::optional<std::string>& authorization);

// Calls the method at `path` with `messages` as they stand, bytes that need not decode, then
// half-closes; the messages the server sent go to `answers` when given.
grpc::Status call_method_with(const std::shared_ptr<grpc::Channel>& channel,
                              const std::string& path,
                              const std::optional<std::string>& authorization,
                              const std::vector<std::string>& messages,
                              std::vector<std::string>* answers = nullptr);

}  // namespace velmarin::services::testing_support
