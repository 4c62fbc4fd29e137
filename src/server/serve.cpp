#include "server/serve.hpp"

#include <grpc/grpc.h>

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

// Begins the transport's shutdown at once (no new call, a goaway on every open connection) and
// collects the notice it posts once the last call has ended. Asking again later, as the blocking
// Shutdown does, only adds another notice.
class RefuseNewCalls {
  public:
    explicit RefuseNewCalls(grpc_server* server)
        : queue_(grpc_completion_queue_create_for_next(nullptr)) {
        grpc_server_shutdown_and_notify(server, queue_, this);
    }
    // Only reached once the server has shut down, so the notice has been posted.
    ~RefuseNewCalls() {
        grpc_completion_queue_shutdown(queue_);
        while (
            grpc_completion_queue_next(queue_, gpr_inf_future(GPR_CLOCK_MONOTONIC), nullptr).type !=
            GRPC_QUEUE_SHUTDOWN) {
        }
        grpc_completion_queue_destroy(queue_);
    }
    RefuseNewCalls(const RefuseNewCalls&) = delete;
    RefuseNewCalls& operator=(const RefuseNewCalls&) = delete;

  private:
    grpc_completion_queue* queue_;
};

}  // namespace

void serve_until_stopped(Listener& listener, StopSignals& signals, const ParentWatch& parent,
                         StopRequests& requests, std::stop_token service_stop,
                         std::stop_source& stop, const StopHooks& hooks) {
    auto reason = first_stop_reason(signals, parent, requests, std::move(service_stop));
    requests.close();
    // From here on no connection is taken; those already open are asked to close gracefully
    // (no new call on them), and the calls in progress get the window.
    listener.acceptor->close();
    listener.gate->refuse_new();
    // The transport refuses new calls before the stop is announced: the blocking Shutdown below
    // runs on a thread of its own and would begin at no particular moment, so a call could still
    // start well after the log says the stop has begun.
    RefuseNewCalls refusing(listener.server->c_server());
    auto window = stop_signal(reason, stop, hooks.drain_scheduler);
    auto window_ends = std::chrono::steady_clock::now() + window;
    std::promise<void> stopped;
    auto finished = stopped.get_future();
    std::thread shutdown([&listener, &stopped, window] {
        // The transport's own cut-off comes after ours: had it cancelled the calls first, they
        // would have ended before the window did and no warning would name them.
        listener.server->Shutdown(std::chrono::system_clock::now() + window + kCancelGrace);
        stopped.set_value();
    });

    if (!listener.calls->wait_idle_until(window_ends)) {
        domain::log::warn("velmarin_server", "connections were still open; stopping anyway",
                          {{"window", domain::duration_debug(window)}});
    }
    // No call is left, or the window is over: an idle connection holds nothing up, and what is
    // still open is cancelled now.
    grpc_server_cancel_all_calls(listener.server->c_server());
    if (finished.wait_for(kCancelGrace) == std::future_status::timeout) {
        // A call that ignores its cancellation must not keep the process alive.
        if (hooks.release_instruct_runtime) {
            hooks.release_instruct_runtime();
        }
        flush_logs(std::chrono::seconds(2));
        std::_Exit(0);
    }
    shutdown.join();
    listener.gate->wait_flushed();
    if (hooks.release_instruct_runtime) {
        hooks.release_instruct_runtime();
    }
}

}  // namespace velmarin::server
