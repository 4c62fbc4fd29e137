#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/port/job_priority.hpp"
#include "app/port/permit.hpp"
#include "domain/cards.hpp"
#include "domain/errors.hpp"

namespace velmarin::app {

// Until when the access token a job came with stands, asked again each time the scheduler weighs
// the job: a renewal on its connection carries it along, and once none stands it has ended.
using TokenStanding = std::function<std::chrono::steady_clock::time_point()>;

// Tokens standing until times this close are as new as each other: an access token ends at a
// whole second, and two connections of one workstation renew a moment apart. The services weigh a
// workstation's calls by the same measure.
inline constexpr std::chrono::milliseconds kTokensAsNew{500};

// A decode job asking for a lane.
struct AdmissionRequest {
    std::chrono::nanoseconds audio{0};  // length of the audio to decode
    std::optional<std::chrono::nanoseconds> deadline;
    std::stop_token cancel;
    JobPriority priority = JobPriority::Interactive;
    // Who the job is for, as the scheduler shares its queues and lanes: the workstation's subject
    // text; empty for work the server makes for itself, which counts as one party.
    std::string party;
    // The token the job came with; empty for a job whose standing never ends (the server's own,
    // a sidecar's owner). Within its party, a job whose token has ended, or is older than the
    // newest of its party's waiting jobs, waits behind those and gives its place up first.
    TokenStanding token_until;
};

// One priority's queue.
struct QueueDepth {
    JobPriority priority = JobPriority::Interactive;
    std::uint64_t depth = 0;
    std::uint64_t capacity = 0;

    friend bool operator==(const QueueDepth&, const QueueDepth&) = default;
};

// One lane group. A group switched off stays listed until its last decode ends.
struct CardLoad {
    domain::LaneTarget target;
    std::uint64_t lanes = 0;
    std::uint64_t running = 0;
    bool on = true;

    friend bool operator==(const CardLoad&, const CardLoad&) = default;
};

// A snapshot of the scheduler.
struct SchedulerLoad {
    std::array<QueueDepth, kJobPriorityCount> queues{};  // in priority order
    std::vector<CardLoad> cards;                         // one per lane group
    std::uint64_t running = 0;                           // decodes holding a lane
    std::uint64_t lanes = 0;                             // lanes of the groups that are on

    friend bool operator==(const SchedulerLoad&, const SchedulerLoad&) = default;
};

// How the server stands against its work: behind when more commits wait than there are lanes;
// keeping up while a lane is free; committed only while interactive jobs wait.
domain::PaceHint pace_hint(const SchedulerLoad& load);

// Admission of decode jobs.
class JobAdmission {
  public:
    virtual ~JobAdmission() = default;

    // Waits in the queue of the request's priority until a lane is free, the request's token is
    // stopped, or the job is refused.
    virtual std::expected<Permit, domain::AdmissionError> admit(AdmissionRequest request) = 0;
    virtual SchedulerLoad load() const = 0;
};

// How the card arrangement steers the scheduler's lanes.
class LaneControl {
  public:
    virtual ~LaneControl() = default;

    // Replaces the lane groups; decodes running on a card that stays keep their lanes, and
    // waiting jobs are woken.
    virtual void set_lanes(std::vector<domain::LaneGroup> groups) = 0;
    // Returns once no decode runs on that card, or early when `stop` is requested.
    virtual void drained(const domain::LaneTarget& card, std::stop_token stop) = 0;
    virtual SchedulerLoad load() const = 0;
};

}  // namespace velmarin::app
