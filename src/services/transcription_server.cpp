#include "services/transcription_server.hpp"

#include <utility>

namespace velmarin::services {

TranscriptionServer::TranscriptionServer(std::shared_ptr<Transcription> handler,
                                         std::shared_ptr<app::TokenAuthority> tokens)
    : handler_(required(std::move(handler))), gate_(Gate::checked(std::move(tokens))) {}

grpc::Status TranscriptionServer::Transcribe(
    grpc::ServerContext* context,
    grpc::ServerReaderWriter<v1::TranscribeEvent, v1::TranscribeRequest>* stream) {
    return gate_.pass(context, "/velmarin.v1.Transcription/Transcribe",
                      [&](Call& call) { return handler_->transcribe(call, *stream); });
}

grpc::Status TranscriptionServer::TranscribeStored(
    grpc::ServerContext* context, const v1::TranscribeStoredRequest* request,
    grpc::ServerWriter<v1::TranscribeEvent>* stream) {
    return gate_.pass(context, "/velmarin.v1.Transcription/TranscribeStored", [&](Call& call) {
        return handler_->transcribe_stored(call, *request, *stream);
    });
}

}  // namespace velmarin::services
