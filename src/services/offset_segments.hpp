#pragma once

#include <chrono>
#include <vector>

#include "domain/transcript.hpp"

namespace velmarin::services {

// Moves a decoded window's segments onto the whole recording's timeline: each is appended to
// `running` with its start and end shifted by `offset`, texts and tokens moved, not copied.
void offset_segments(std::vector<domain::TranscriptSegment>&& window,
                     std::chrono::nanoseconds offset,
                     std::vector<domain::TranscriptSegment>& running);

}  // namespace velmarin::services
