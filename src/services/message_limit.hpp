#pragma once

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/method_handler.h>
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

// What a client stream read raw and parsed here knows beyond "no more messages": the status a
// message that could not be taken ends the call with, if one broke the stream.
class StreamFailure {
  public:
    virtual ~StreamFailure() = default;
    virtual const std::optional<grpc::Status>& failure() const = 0;
};

// The status a broken message left on `stream`, when it is read through ParsedStream or
// ParsedReader; nothing for a stream that ended cleanly or is read any other way. A handler asks
// before it acts on the end of its stream, so a cut-off upload never passes for a whole one.
template <class Stream>
std::optional<grpc::Status> broken_message(const Stream& stream) {
    if (const auto* parsed = dynamic_cast<const StreamFailure*>(&stream)) {
        return parsed->failure();
    }
    return std::nullopt;
}

// One raw message parsed as `Request` into `failure`'s keeping; false once the stream ended or
// a message broke it.
template <class Request, class Raw>
bool read_parsed(Raw& raw, Request* request, std::optional<grpc::Status>& failure) {
    if (failure) {
        return false;
    }
    grpc::ByteBuffer message;
    if (!raw.Read(&message)) {
        return false;
    }
    failure = parse_request(message, *request);
    return !failure;
}

// A client stream read as raw messages and parsed here. The gRPC layer answers "no more
// messages" alike for the client's half-close and for a message that does not decode; read this
// way the second ends the call with its own status instead of passing for the first.
template <class Response, class Request>
class ParsedStream final : public grpc::ServerReaderWriterInterface<Response, Request>,
                           public StreamFailure {
  public:
    explicit ParsedStream(grpc::ServerReaderWriter<Response, grpc::ByteBuffer>& raw) : raw_(raw) {}

    bool Read(Request* request) override { return read_parsed(raw_, request, failure_); }
    bool NextMessageSize(std::uint32_t* size) override { return raw_.NextMessageSize(size); }
    bool Write(const Response& response, grpc::WriteOptions options) override {
        return raw_.Write(response, options);
    }
    void SendInitialMetadata() override { raw_.SendInitialMetadata(); }

    const std::optional<grpc::Status>& failure() const override { return failure_; }

  private:
    grpc::ServerReaderWriter<Response, grpc::ByteBuffer>& raw_;
    std::optional<grpc::Status> failure_;
};

// The same for a client-streaming call, whose one response is the handler's to fill.
template <class Request>
class ParsedReader final : public grpc::ServerReaderInterface<Request>, public StreamFailure {
  public:
    explicit ParsedReader(grpc::ServerReader<grpc::ByteBuffer>& raw) : raw_(raw) {}

    bool Read(Request* request) override { return read_parsed(raw_, request, failure_); }
    bool NextMessageSize(std::uint32_t* size) override { return raw_.NextMessageSize(size); }
    void SendInitialMetadata() override { raw_.SendInitialMetadata(); }

    const std::optional<grpc::Status>& failure() const override { return failure_; }

  private:
    grpc::ServerReader<grpc::ByteBuffer>& raw_;
    std::optional<grpc::Status> failure_;
};

// The handler of a client-streaming method whose messages `run` is handed raw, for the service
// to parse through ParsedReader; the service installs it with MarkMethodStreamed.
template <class Service, class Response>
grpc::internal::MethodHandler* raw_reader_handler(
    Service* service,
    grpc::Status (Service::*run)(grpc::ServerContext*, grpc::ServerReader<grpc::ByteBuffer>&,
                                 Response&)) {
    return new grpc::internal::ClientStreamingHandler<Service, grpc::ByteBuffer, Response>(
        [run](Service* self, grpc::ServerContext* context,
              grpc::ServerReader<grpc::ByteBuffer>* raw,
              Response* response) { return (self->*run)(context, *raw, *response); },
        service);
}

// The same for a bidirectional method, parsed through ParsedStream.
template <class Service, class Response>
grpc::internal::MethodHandler* raw_stream_handler(
    Service* service,
    grpc::Status (Service::*run)(grpc::ServerContext*,
                                 grpc::ServerReaderWriter<Response, grpc::ByteBuffer>&)) {
    return new grpc::internal::BidiStreamingHandler<Service, grpc::ByteBuffer, Response>(
        [run](Service* self, grpc::ServerContext* context,
              grpc::ServerReaderWriter<Response, grpc::ByteBuffer>* raw) {
            return (self->*run)(context, *raw);
        },
        service);
}

}  // namespace velmarin::services

namespace velmarin::services {

// The request of a unary or server-streaming call is decoded before its handler runs. An
// interceptor measures it and notes a call whose request is over the limit; the gate then answers
// that call OUT_OF_RANGE instead of running its handler.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> message_limit_interceptor();

// The refusal noted for this call, if any.
std::optional<grpc::Status> oversized_request(const grpc::ServerContextBase* context);

}  // namespace velmarin::services
