#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "asr_whisper/residency.hpp"
#include "domain/errors.hpp"
#include "domain/transcript.hpp"

namespace velmarin::asr {

// The runtime's abort callback: true once the cancellation token it is given is cancelled.
// It only reads the token, from the runtime's compute threads.
bool abort_requested(void* cancel);

// The texts a decode hands to the runtime, NUL-terminated; they must outlive the call.
struct DecodeTexts {
    std::string language;               // the asked language, or "auto"
    std::optional<std::string> prompt;  // only when a prompt is given
};

// The options' texts as C strings, or the decode error that names the text holding a NUL.
std::expected<DecodeTexts, domain::TranscribeError> decode_texts(
    const domain::TranscriptionOptions& options);

// beam search for a beam of 2 or more, greedy otherwise.
abi::SamplingStrategy strategy_for(const domain::TranscriptionOptions& options);

// Writes the fields a decode sets into the runtime's defaults for the chosen strategy; every
// other field keeps the runtime's default.
void fill_decode_params(abi::FullParams& params, const domain::TranscriptionOptions& options,
                        const DecodeTexts& texts, std::uint32_t threads,
                        const std::stop_token* cancel);

// Fewer samples than this (one analysis window at 16 kHz) are padded with silence up to it.
inline constexpr std::size_t kShortestDecode = 400;

struct Decoded {
    std::vector<domain::TranscriptSegment> segments;
    std::chrono::nanoseconds decode_time{0};
};

// One decode on an opened model, with a runtime state of its own.
std::expected<Decoded, domain::TranscribeError> decode(const ResidentModel& entry,
                                                       std::span<const float> samples,
                                                       const domain::TranscriptionOptions& options,
                                                       std::uint32_t threads,
                                                       const std::stop_token& cancel);

}  // namespace velmarin::asr
