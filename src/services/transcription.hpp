#pragma once

#include <grpcpp/support/sync_stream.h>

#include "services/call.hpp"
#include "velmarin/v1/transcription.pb.h"

namespace velmarin::services {

// Speech to text: the Transcribe stream and the stored-audio decode.
// One operation per method of velmarin.v1.Transcription, in schema order; each answers
// UNIMPLEMENTED until the subsystem that serves it overrides it.
class Transcription {
  public:
    virtual ~Transcription() = default;

    virtual grpc::Status transcribe(
        Call&, grpc::ServerReaderWriterInterface<v1::TranscribeEvent, v1::TranscribeRequest>&);
    virtual grpc::Status transcribe_stored(Call&, const v1::TranscribeStoredRequest&,
                                           grpc::ServerWriterInterface<v1::TranscribeEvent>&);
};

}  // namespace velmarin::services
