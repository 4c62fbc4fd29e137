#include "domain/transcript.hpp"

namespace velmarin::domain {

std::chrono::nanoseconds audio_length(std::uint64_t samples) {
    // 1e9 / 16000 is exactly 62,500: integer arithmetic is exact and cannot overflow for any
    // buffer that fits in memory.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(samples * 62'500ULL));
}

std::string transcript_text(const Transcript& transcript) {
    std::string text;
    for (const auto& segment : transcript.segments) {
        text += segment.text;
    }
    return text;
}

void offset_segments(std::vector<TranscriptSegment>&& window, std::chrono::nanoseconds offset,
                     std::vector<TranscriptSegment>& running) {
    running.reserve(running.size() + window.size());
    for (auto& segment : window) {
        segment.start += offset;
        segment.end += offset;
        running.push_back(std::move(segment));
    }
    window.clear();
}

}  // namespace velmarin::domain
