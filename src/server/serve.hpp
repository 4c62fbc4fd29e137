#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "server/front_door/listener.hpp"
#include "server/parent_watch.hpp"
#include "server/stop.hpp"
#include "server/stop_requests.hpp"

namespace velmarin::server {

// What the stop needs of the rest of the server.
struct StopHooks {
    std::function<void()> drain_scheduler;
    std::function<void()> release_instruct_runtime;
};

// Serves until the first stop source fires, then stops in order: the reason is logged, `stop` is
// cancelled, open calls get the drain window, and the instruct runtime is released.
void serve_until_stopped(Listener& listener, StopSignals& signals, const ParentWatch& parent,
                         StopRequests& requests, std::stop_token service_stop,
                         std::stop_source& stop, const StopHooks& hooks);

}  // namespace velmarin::server
