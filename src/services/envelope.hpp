#pragma once

#include <chrono>
#include <string>

#include "app/port/job_priority.hpp"
#include "velmarin/v1/common.pb.h"

namespace velmarin::services {

// The server's clock as a ResponseContext carries it: whole seconds since the
// Unix epoch in decimal digits, "0" for any time before the epoch.
std::string server_time(std::chrono::system_clock::time_point now);

// The envelope of every response or event that answers a request, filled the
// same way everywhere: the request's identifier (empty when the request carried
// no context, `request` null), the server's time, and always keeping up with
// nothing to wait for.
v1::ResponseContext response_context(const v1::RequestContext* request,
                                     std::chrono::system_clock::time_point now);

// The scheduler priority a Transcribe job waits at: the request context's
// priority, with take for a request without a context, for PRIORITY_UNSPECIFIED
// and for any number the schema does not list.
app::JobPriority job_priority(const v1::RequestContext* request);

// A scheduler priority as the protocol numbers it (interactive 1 to batch 4).
v1::Priority protocol_priority(app::JobPriority priority);

}  // namespace velmarin::services
