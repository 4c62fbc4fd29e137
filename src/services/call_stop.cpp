/*
 * Polls the gRPC context from a helper thread and turns its cancellation into a stop on the source
 * behind token().
 */
#include "services/call_stop.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velmarin::services {

namespace {
constexpr auto kPollPeriod = std::chrono::milliseconds(20);
}

CallStop::CallStop(grpc::ServerContext& context) {
    watcher_ = std::jthread([this, &context](std::stop_token done) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        while (!done.stop_requested() && !source_.stop_requested()) {
            if (context.IsCancelled()) {
                source_.request_stop();
                return;
            }
            // The predicate never holds, so this sleeps 20 ms unless the destructor's stop ends it
            // early.
            wake.wait_for(lock, done, kPollPeriod, [] { return false; });
        }
    });
}

CallStop::~CallStop() {
    // Stopped and joined so the watcher cannot outlive the context it reads.
    watcher_.request_stop();
    watcher_.join();
}

}  // namespace velmarin::services
