#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <memory>

#include "services/gate.hpp"
#include "services/transcription.hpp"
#include "velmarin/v1/transcription.grpc.pb.h"

namespace velmarin::services {

// The generated velmarin.v1.Transcription service, behind the bearer check with the listener's
// token authority, handing every call to its handler. The Transcribe stream's requests are read
// raw and parsed here, so an audio chunk that is too large or does not decode ends the call with
// its own status.
class TranscriptionServer final : public v1::Transcription::Service {
  public:
    TranscriptionServer(std::shared_ptr<Transcription> handler,
                        std::shared_ptr<app::TokenAuthority> tokens,
                        std::shared_ptr<CallLimits> limits = nullptr);

    grpc::Status TranscribeStored(grpc::ServerContext* context,
                                  const v1::TranscribeStoredRequest* request,
                                  grpc::ServerWriter<v1::TranscribeEvent>* stream) override;

    grpc::Status transcribe(grpc::ServerContext* context,
                            grpc::ServerReaderWriter<v1::TranscribeEvent, grpc::ByteBuffer>& raw);

  private:
    std::shared_ptr<Transcription> handler_;
    Gate gate_;
};

}  // namespace velmarin::services
