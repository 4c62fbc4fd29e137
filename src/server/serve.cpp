#include "server/serve.hpp"

#include <cstdlib>
#include <future>
#include <thread>

#include "domain/log.hpp"
#include "domain/text_forms.hpp"
#include "server/logging.hpp"

namespace velmarin::server {

namespace {

// How long the transport gets, after the window, to cancel what was left open.
constexpr std::chrono::seconds kCancelGrace{5};

}  // namespace

void serve_until_stopped(Listener& listener, StopSignals& signals, const ParentWatch& parent,
                         StopRequests& requests, std::stop_token service_stop,
                         std::stop_source& stop, const StopHooks& hooks) {
    auto reason = first_stop_reason(signals, parent, requests, std::move(service_stop));
    requests.close();
    auto window = stop_signal(reason, stop, hooks.drain_scheduler);

    // Open calls get the window; an idle connection holds nothing up.
    auto window_ends = std::chrono::steady_clock::now() + window;
    if (!listener.calls->wait_idle_until(window_ends)) {
        domain::log::warn("velmarin_server", "connections were still open; stopping anyway",
                          {{"window", domain::duration_debug(window)}});
    }
    std::promise<void> stopped;
    auto finished = stopped.get_future();
    std::thread shutdown([&listener, &stopped] {
        // A deadline already past: what is still open is cancelled and every connection closed.
        listener.server->Shutdown(std::chrono::system_clock::now());
        stopped.set_value();
    });
    if (finished.wait_for(kCancelGrace) == std::future_status::timeout) {
        // A call that ignores its cancellation must not keep the process alive.
        if (hooks.release_instruct_runtime) {
            hooks.release_instruct_runtime();
        }
        flush_logs(std::chrono::seconds(2));
        std::_Exit(0);
    }
    shutdown.join();
    if (hooks.release_instruct_runtime) {
        hooks.release_instruct_runtime();
    }
}

}  // namespace velmarin::server
