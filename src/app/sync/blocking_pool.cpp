/*
 * Starts workers that pull jobs from one shared queue until it is closed and drained.
 */
#include "app/sync/blocking_pool.hpp"

#include "app/sync/panic_report.hpp"

namespace velmarin::app {

BlockingPool::BlockingPool(std::size_t workers, std::size_t queue_capacity)
    : jobs_(queue_capacity) {
    // With no worker at all, queued jobs would never run.
    const std::size_t count = workers == 0 ? 1 : workers;
    workers_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        workers_.emplace_back([this] {
            while (auto job = jobs_.pop()) {
                run_catching_panics("a blocking worker", [&] { (*job)(); });
            }
        });
    }
}

BlockingPool::~BlockingPool() {
    // Must precede the joins, or workers waiting in pop would never return.
    close();
    for (auto& worker : workers_) {
        worker.join();
    }
}

bool BlockingPool::spawn(std::move_only_function<void()> job, std::stop_token stop) {
    return jobs_.push(std::move(job), std::move(stop));
}

}  // namespace velmarin::app
