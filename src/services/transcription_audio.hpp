#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/transcript.hpp"
#include "velmarin/v1/transcription.pb.h"

// What a Transcribe stream's Begin and audio chunks turn into: the format check, the sample
// conversion and the decode options.
namespace velmarin::services {

// The format a Begin announces; none means 16 kHz mono 16-bit PCM.
v1::AudioFormat announced_format(const v1::Begin& begin);

// The refusal text when this server cannot take the format, else nothing.
std::optional<std::string> unsupported_format(const v1::AudioFormat& format);

// How many whole samples a chunk of that many bytes holds (a trailing part sample is dropped).
std::size_t chunk_samples(v1::AudioFormat::Encoding encoding, std::size_t bytes);

// Appends the chunk's whole samples as floats: 16-bit integers scaled by 2^-15, 32-bit floats
// unchanged. The encoding must be one unsupported_format accepted.
void append_samples(v1::AudioFormat::Encoding encoding, std::string_view data,
                    std::vector<float>& samples);

// The most samples a call may hold: the longest audio in seconds times 16,000, saturating.
std::uint64_t sample_limit(std::chrono::seconds max_audio);

// The decode options of a Begin: zeros and "auto" stand for the defaults.
domain::TranscriptionOptions options_from_proto(const v1::Begin& begin);

}  // namespace velmarin::services
