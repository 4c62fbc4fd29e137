/*
 * Fills the context that answers carry and translates priorities between the protocol's numbers
 * and the scheduler's enumerators, keeping no state.
 */
#include "services/envelope.hpp"

namespace velmarin::services {

std::string server_time(std::chrono::system_clock::time_point now) {
    // floor rounds towards the past, so half a second before the epoch becomes -1 and is then
    // written as "0".
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    return seconds < 0 ? "0" : std::to_string(seconds);
}

v1::ResponseContext response_context(const v1::RequestContext* request,
                                     std::chrono::system_clock::time_point now) {
    v1::ResponseContext context;
    if (request != nullptr) {
        context.set_request_id(request->request_id());
    }
    context.set_server_time(server_time(now));
    context.set_pace_hint(v1::PACE_HINT_KEEPING_UP);
    return context;
}

app::JobPriority job_priority(const v1::RequestContext* request) {
    if (request == nullptr) {
        return app::JobPriority::Take;
    }
    // The field is open: compare the number, not the enumerator.
    switch (static_cast<int>(request->priority())) {
        case v1::PRIORITY_INTERACTIVE:
            return app::JobPriority::Interactive;
        case v1::PRIORITY_COMMIT:
            return app::JobPriority::Commit;
        case v1::PRIORITY_BATCH:
            return app::JobPriority::Batch;
        // PRIORITY_TAKE has no case of its own and lands here, together with unspecified and
        // unknown numbers.
        default:
            return app::JobPriority::Take;
    }
}

v1::Priority protocol_priority(app::JobPriority priority) {
    switch (priority) {
        case app::JobPriority::Interactive:
            return v1::PRIORITY_INTERACTIVE;
        case app::JobPriority::Commit:
            return v1::PRIORITY_COMMIT;
        case app::JobPriority::Take:
            return v1::PRIORITY_TAKE;
        case app::JobPriority::Batch:
            return v1::PRIORITY_BATCH;
    }
    // Reached only by a value outside the enumerators above, since each of those cases returns.
    return v1::PRIORITY_TAKE;
}

}  // namespace velmarin::services
