/*
 * Turns one scheduler snapshot into a pace hint; the first test that holds decides, so waiting
 * commits outweigh a free lane.
 */
#include "app/port/admission.hpp"

namespace velmarin::app {

domain::PaceHint pace_hint(const SchedulerLoad& load) {
    const auto depth = [&](JobPriority priority) {
        return load.queues[priority_index(priority)].depth;
    };
    // With 2 lanes, 3 waiting commits give Behind, 2 do not.
    if (depth(JobPriority::Commit) > load.lanes) {
        return domain::PaceHint::Behind;
    }
    if (load.running < load.lanes) {
        return domain::PaceHint::KeepingUp;
    }
    if (depth(JobPriority::Interactive) != 0) {
        return domain::PaceHint::CommittedOnly;
    }
    return domain::PaceHint::KeepingUp;
}

}  // namespace velmarin::app
