#pragma once

#include <chrono>
#include <memory>

#include "app/usecase/transcribe.hpp"
#include "services/audio_memory.hpp"
#include "services/transcription.hpp"

namespace velmarin::services {

// The Transcribe stream: Begin, audio chunks and Finish in; Accepted and then the transcript
// out, or a status. The decode runs through the transcribe use case. Every dictation's audio is
// held within the server's bound on audio in memory (`audio`) until its call ends.
class TranscriptionService final : public Transcription {
  public:
    TranscriptionService(std::shared_ptr<const app::TranscribeUseCase> transcribe,
                         std::chrono::seconds max_audio, std::shared_ptr<AudioMemory> audio);

    grpc::Status transcribe(
        Call& call,
        grpc::ServerReaderWriterInterface<v1::TranscribeEvent, v1::TranscribeRequest>& stream)
        override;
    grpc::Status transcribe_stored(
        Call& call, const v1::TranscribeStoredRequest& request,
        grpc::ServerWriterInterface<v1::TranscribeEvent>& stream) override;

  private:
    std::shared_ptr<const app::TranscribeUseCase> transcribe_;
    std::chrono::seconds max_audio_;
    std::uint64_t sample_limit_;
    std::shared_ptr<AudioMemory> audio_;
};

}  // namespace velmarin::services
