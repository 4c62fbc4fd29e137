#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/sensitive.hpp"

namespace velmarin::domain {

// The parameters of one decode, with the defaults a request without options gets.
struct TranscriptionOptions {
    std::optional<std::string> language;  // absent lets the engine detect the language
    std::optional<Sensitive> initial_prompt;
    std::uint32_t beam_size = 5;
    std::uint32_t max_context = 64;
    float entropy_threshold = 2.8F;
    bool no_timestamps = false;

    friend bool operator==(const TranscriptionOptions&, const TranscriptionOptions&) = default;
};

struct TranscriptToken {
    std::string text;  // the token's bytes; not always valid UTF-8 on their own
    float probability = 0.0F;

    friend bool operator==(const TranscriptToken&, const TranscriptToken&) = default;
};

struct TranscriptSegment {
    std::string text;
    std::vector<TranscriptToken> tokens;
    std::chrono::nanoseconds start{0};
    std::chrono::nanoseconds end{0};

    friend bool operator==(const TranscriptSegment&, const TranscriptSegment&) = default;
};

struct Transcript {
    std::vector<TranscriptSegment> segments;  // in time order
    std::string engine;                       // "whisper.cpp"
    std::string backend;                      // "cuda", "vulkan", "cpu", ...
    std::chrono::nanoseconds decode_time{0};

    friend bool operator==(const Transcript&, const Transcript&) = default;
};

inline constexpr std::uint64_t kSampleRate = 16'000;

// The duration of that many samples at 16 kHz, to the nearest nanosecond (one sample: 62,500 ns).
std::chrono::nanoseconds audio_length(std::uint64_t samples);

// The segments' texts joined in order with nothing between them.
std::string transcript_text(const Transcript& transcript);

// Moves a decoded window's segments onto the whole recording's timeline: each is appended to
// `running` with its start and end shifted by `offset`, texts and tokens moved, not copied.
void offset_segments(std::vector<TranscriptSegment>&& window, std::chrono::nanoseconds offset,
                     std::vector<TranscriptSegment>& running);

}  // namespace velmarin::domain
