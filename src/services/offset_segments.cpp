/*
 * Joins window segments into one list, shifting each in place before moving it to the end.
 */
#include "services/offset_segments.hpp"

namespace velmarin::services {

void offset_segments(std::vector<domain::TranscriptSegment>&& window,
                     std::chrono::nanoseconds offset,
                     std::vector<domain::TranscriptSegment>& running) {
    running.reserve(running.size() + window.size());
    for (auto& segment : window) {
        segment.start += offset;
        segment.end += offset;
        running.push_back(std::move(segment));
    }
    // Only moved-from segments are left, so the caller gets its vector back empty.
    window.clear();
}

}  // namespace velmarin::services
