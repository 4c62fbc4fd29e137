#pragma once

#include <memory>

#include "services/gate.hpp"
#include "services/transcription.hpp"
#include "velmarin/v1/transcription.grpc.pb.h"

namespace velmarin::services {

// The generated velmarin.v1.Transcription service, behind the bearer check with the listener's
// token authority, handing every call to its handler.
class TranscriptionServer final : public v1::Transcription::Service {
  public:
    TranscriptionServer(std::shared_ptr<Transcription> handler,
                        std::shared_ptr<app::TokenAuthority> tokens);

    grpc::Status Transcribe(
        grpc::ServerContext* context,
        grpc::ServerReaderWriter<v1::TranscribeEvent, v1::TranscribeRequest>* stream) override;
    grpc::Status TranscribeStored(grpc::ServerContext* context,
                                  const v1::TranscribeStoredRequest* request,
                                  grpc::ServerWriter<v1::TranscribeEvent>* stream) override;

  private:
    std::shared_ptr<Transcription> handler_;
    Gate gate_;
};

}  // namespace velmarin::services
