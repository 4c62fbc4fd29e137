/*
 * Connects the generated gRPC service to a Transcription handler, with both methods going through
 * the gate first. The stored-audio method overrides the generated one, while the streaming method
 * is registered by hand so that its requests arrive as raw bytes, are parsed by a wrapping stream
 * and can fail with a status of their own.
 */
#include "services/transcription_server.hpp"

#include <grpcpp/support/method_handler.h>

#include <utility>

#include "services/message_limit.hpp"

namespace velmarin::services {

namespace {
// Transcribe's place among the service's methods, in schema order.
constexpr int kTranscribeMethod = 0;
}  // namespace

TranscriptionServer::TranscriptionServer(std::shared_ptr<Transcription> handler,
                                         std::shared_ptr<app::TokenAuthority> tokens,
                                         std::shared_ptr<CallLimits> limits)
    : handler_(required(std::move(handler))),
      gate_(Gate::checked(std::move(tokens), std::move(limits))) {
    // Puts this handler in place of the generated one at that index, so the index has to follow
    // the schema's order. The service owns the handler from here on, which is why nothing deletes
    // it and why it can hold a plain `this`.
    MarkMethodStreamed(
        kTranscribeMethod,
        new grpc::internal::BidiStreamingHandler<TranscriptionServer, grpc::ByteBuffer,
                                                 v1::TranscribeEvent>(
            [](TranscriptionServer* server, grpc::ServerContext* context,
               grpc::ServerReaderWriter<v1::TranscribeEvent, grpc::ByteBuffer>* raw) {
                return server->transcribe(context, *raw);
            },
            this));
}

grpc::Status TranscriptionServer::transcribe(
    grpc::ServerContext* context,
    grpc::ServerReaderWriter<v1::TranscribeEvent, grpc::ByteBuffer>& raw) {
    ParsedStream<v1::TranscribeEvent, v1::TranscribeRequest> stream(raw);
    auto status = gate_.pass(context, "/velmarin.v1.Transcription/Transcribe",
                             [&](Call& call) { return handler_->transcribe(call, stream); });
    // A failure recorded while parsing wins over whatever the handler returned, OK included.
    return stream.failure().value_or(status);
}

grpc::Status TranscriptionServer::TranscribeStored(
    grpc::ServerContext* context, const v1::TranscribeStoredRequest* request,
    grpc::ServerWriter<v1::TranscribeEvent>* stream) {
    return gate_.pass(context, "/velmarin.v1.Transcription/TranscribeStored", [&](Call& call) {
        return handler_->transcribe_stored(call, *request, *stream);
    });
}

}  // namespace velmarin::services
