#pragma once

#include "domain/transcript.hpp"
#include "velmarin/v1/transcription.pb.h"

namespace velmarin::services {

// The result event's payload: the text, timed segments with their tokens, the backend that
// decoded, the decode time and how much faster than real time it ran.
v1::TranscriptionResult transcription_result(const domain::Transcript& transcript);

}  // namespace velmarin::services
