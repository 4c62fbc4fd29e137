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
    std::chrono::nanoseconds decode_time{0};  // the runtime's call alone
};

// The options' texts, or the error that refuses the decode before it takes a state: a text holding
// a NUL, or more samples than the runtime takes in one call.
std::expected<DecodeTexts, domain::TranscribeError> prepare_decode(
    std::span<const float> samples, const domain::TranscriptionOptions& options);

// A decode on a given state, and whether that state may serve the next decode as a fresh one
// would.
struct DecodedOnState {
    std::expected<Decoded, domain::TranscribeError> result;
    bool state_reusable = false;
};

// One decode on a runtime state of the entry's context.
//
// What a state carries from one call to the next, in the runtime the server is built against: the
// results, the spectrogram, the caches, the detected language, the audio context and the signal
// energy are all set afresh by every call; the text of earlier calls is dropped because
// `no_context` keeps its default (true); the timings and counters only add up; the caches made
// for more decoders stay that size. The decoders' random generators, which beam search and a fall
// back to a higher temperature draw from, are seeded afresh by every call: the runtime does so
// for all but the first, and setup's build (scripts/whisper-decoder-rng.patch) for the first too.
// A state is reusable after a decode the runtime finished, and not after one it failed or was
// stopped in; on a library without setup's record of that build (see KeptStateReuse), only after
// a greedy decode that did not fall back to sampling.
DecodedOnState decode_on_state(const ResidentModel& entry, abi::State* state,
                               std::span<const float> samples,
                               const domain::TranscriptionOptions& options,
                               const DecodeTexts& texts, std::uint32_t threads,
                               const std::stop_token& cancel);

// One decode on an opened model: on a state that an earlier decode left, or a new one. The state
// is kept afterwards when it may be reused and no more than `lanes` states of the model exist.
std::expected<Decoded, domain::TranscribeError> decode(const ResidentModel& entry,
                                                       std::span<const float> samples,
                                                       const domain::TranscriptionOptions& options,
                                                       std::uint32_t threads, std::uint32_t lanes,
                                                       const std::stop_token& cancel);

}  // namespace velmarin::asr
