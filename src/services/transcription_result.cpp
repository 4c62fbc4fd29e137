/*
 * Copies a finished transcript into its wire message and works out the decode's speed from the end
 * of the last segment.
 */
#include "services/transcription_result.hpp"

#include "domain/utf8.hpp"
#include "services/mapping.hpp"

namespace velmarin::services {

v1::TranscriptionResult transcription_result(const domain::Transcript& transcript) {
    v1::TranscriptionResult result;
    // A protobuf string has to be valid UTF-8, which decoded text need not be.
    result.set_text(domain::lossy_utf8(domain::transcript_text(transcript)));
    result.mutable_segments()->Reserve(static_cast<int>(transcript.segments.size()));
    for (const auto& segment : transcript.segments) {
        *result.add_segments() = segment_message(segment);
    }
    result.set_backend(transcript.backend);
    result.set_decode_ms(static_cast<std::uint32_t>(whole_ms(transcript.decode_time)));
    const double decode_seconds = std::chrono::duration<double>(transcript.decode_time).count();
    // Without a measurable decode time or a segment there is no ratio to give, and the field stays
    // unset. A last segment ending at 30 s, decoded in 2 s, gives 15.
    if (decode_seconds > 0.0 && !transcript.segments.empty()) {
        const double audio_seconds =
            std::chrono::duration<double>(transcript.segments.back().end).count();
        result.set_realtime_factor(static_cast<float>(audio_seconds / decode_seconds));
    }
    result.set_commit_index(1);
    return result;
}

}  // namespace velmarin::services
