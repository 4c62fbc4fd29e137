/*
 * Default answers for the speech-to-text methods: each returns a status at once without touching
 * its stream, so a handler that overrides just one of them still answers the other.
 */
#include "services/transcription.hpp"

#include "services/not_served.hpp"

namespace velmarin::services {

grpc::Status Transcription::transcribe(
    Call&, grpc::ServerReaderWriterInterface<v1::TranscribeEvent, v1::TranscribeRequest>&) {
    return not_served();
}

grpc::Status Transcription::transcribe_stored(Call&, const v1::TranscribeStoredRequest&,
                                              grpc::ServerWriterInterface<v1::TranscribeEvent>&) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                        "stored audio arrives with the release 2 data plane");
}

}  // namespace velmarin::services
