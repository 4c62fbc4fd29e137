#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "domain/transcript.hpp"
#include "velmarin/v1/transcription.pb.h"

// Pure conversions from domain records to velmarin.v1 messages.
namespace velmarin::services {

// Whole milliseconds of a duration, truncated.
std::int64_t whole_ms(std::chrono::nanoseconds duration);

v1::Token token_message(const domain::TranscriptToken& token);
v1::Segment segment_message(const domain::TranscriptSegment& segment);

}  // namespace velmarin::services
