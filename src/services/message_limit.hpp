#pragma once

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_interceptor.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace velmarin::services {

// The largest request message any service of ours takes, in bytes.
inline constexpr std::size_t kLargestRequestBytes = 4'194'304;

// The gRPC layer's own limit sits above ours, so a larger message reaches us and is answered
// OUT_OF_RANGE, which no client takes for "busy, try again"; beyond it the layer refuses alone.
inline constexpr int kTransportReceiveLimit = 64 * 1024 * 1024;

// OUT_OF_RANGE for a request message of `length` bytes, over the limit.
grpc::Status message_too_large(std::size_t length);

// The status of a request message of `length` bytes: OUT_OF_RANGE over the limit, else nothing.
std::optional<grpc::Status> refuse_oversized(std::size_t length);

// INTERNAL for a request message that does not decode as the message named `type`.
grpc::Status undecodable(std::string_view type);

// Parses one raw request message as `Request`: the size refusal, the decode refusal or nothing
// when it decoded.
template <class Request>
std::optional<grpc::Status> parse_request(grpc::ByteBuffer& raw, Request& request) {
    if (auto refused = refuse_oversized(raw.Length())) {
        return refused;
    }
    if (!grpc::SerializationTraits<Request>::Deserialize(&raw, &request).ok()) {
        return undecodable(Request::descriptor()->name());
    }
    return std::nullopt;
}

// A client stream read as raw messages and parsed here. The gRPC layer answers "no more
// messages" alike for the client's half-close and for a message that does not decode; read this
// way the second ends the call with its own status instead of passing for the first.
template <class Response, class Request>
class ParsedStream final : public grpc::ServerReaderWriterInterface<Response, Request> {
  public:
    explicit ParsedStream(grpc::ServerReaderWriter<Response, grpc::ByteBuffer>& raw) : raw_(raw) {}

    bool Read(Request* request) override {
        if (failure_) {
            return false;
        }
        grpc::ByteBuffer message;
        if (!raw_.Read(&message)) {
            return false;
        }
        failure_ = parse_request(message, *request);
        return !failure_;
    }
    bool NextMessageSize(std::uint32_t* size) override { return raw_.NextMessageSize(size); }
    bool Write(const Response& response, grpc::WriteOptions options) override {
        return raw_.Write(response, options);
    }
    void SendInitialMetadata() override { raw_.SendInitialMetadata(); }

    // The status a message that could not be taken ends the call with; nothing when none.
    const std::optional<grpc::Status>& failure() const { return failure_; }

  private:
    grpc::ServerReaderWriter<Response, grpc::ByteBuffer>& raw_;
    std::optional<grpc::Status> failure_;
};

}  // namespace velmarin::services

namespace velmarin::services {

// The request of a unary or server-streaming call is decoded before its handler runs. An
// interceptor measures it and notes a call whose request is over the limit; the gate then answers
// that call OUT_OF_RANGE instead of running its handler.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> message_limit_interceptor();

// The refusal noted for this call, if any.
std::optional<grpc::Status> oversized_request(const grpc::ServerContextBase* context);

}  // namespace velmarin::services
