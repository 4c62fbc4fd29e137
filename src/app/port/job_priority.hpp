#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmarin::app {

// The priority at which a decode job waits for a lane. The index is the order of precedence (0
// first) and the position of the priority in every per-priority table of the scheduler and the
// metrics.
enum class JobPriority : std::uint8_t { Interactive = 0, Commit = 1, Take = 2, Batch = 3 };

inline constexpr std::size_t kJobPriorityCount = 4;

inline constexpr std::array<JobPriority, kJobPriorityCount> kJobPriorities = {
    JobPriority::Interactive, JobPriority::Commit, JobPriority::Take, JobPriority::Batch};

constexpr std::size_t priority_index(JobPriority priority) {
    return static_cast<std::size_t>(priority);
}

constexpr std::optional<JobPriority> priority_at(std::size_t index) {
    if (index >= kJobPriorityCount) {
        return std::nullopt;
    }
    return kJobPriorities[index];
}

// The most audio a preview covers: the speech model hears 30 s at once, and a live preview is one
// open window of what is being spoken, decoded again and again. A preview takes a free lane ahead
// of every job waiting, so a longer "preview" would hold a lane for as long as a take while
// passing ahead of the others' takes.
inline constexpr std::chrono::seconds kPreviewLongest{30};

// The priority a job of `asked` priority and `audio` length waits at: an interactive job longer
// than a preview waits as a commit, which is what a closed live window is; its text still comes
// back, only not ahead of the others' dictations.
constexpr JobPriority scheduled_priority(JobPriority asked, std::chrono::nanoseconds audio) {
    return asked == JobPriority::Interactive && audio > kPreviewLongest ? JobPriority::Commit
                                                                        : asked;
}

// The text a priority is shown as, e.g. the value of the metrics' label "priority".
constexpr std::string_view to_string(JobPriority priority) {
    switch (priority) {
        case JobPriority::Interactive:
            return "interactive";
        case JobPriority::Commit:
            return "commit";
        case JobPriority::Take:
            return "take";
        case JobPriority::Batch:
            return "batch";
    }
    return "batch";
}

}  // namespace velmarin::app
