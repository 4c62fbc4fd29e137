#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/sync/bounded_queue.hpp"

namespace velmarin::app {

// A fixed set of worker threads for blocking work (database statements, hashing, file work) that
// must not run on the caller's thread. At most `queue_capacity` jobs wait; a caller that finds the
// queue full waits for room.
class BlockingPool {
  public:
    BlockingPool(std::size_t workers, std::size_t queue_capacity);
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    // Finishes the queued jobs, then joins the workers.
    ~BlockingPool();

    // Queues `job`; an exception escaping it is reported as a panic. False when the pool is
    // closing or `stop` was requested before there was room.
    bool spawn(std::move_only_function<void()> job, std::stop_token stop = {});

    // Runs `work` on a worker and hands back its future; an exception it throws reaches the
    // caller through the future. Nothing when the pool is closing or `stop` came first.
    template <typename Work>
    std::optional<std::future<std::invoke_result_t<Work>>> submit(Work work,
                                                                  std::stop_token stop = {}) {
        std::packaged_task<std::invoke_result_t<Work>()> task(std::move(work));
        auto future = task.get_future();
        if (!jobs_.push([task = std::move(task)]() mutable { task(); }, std::move(stop))) {
            return std::nullopt;
        }
        return future;
    }

    // Refuses new jobs; the queued ones still run.
    void close() { jobs_.close(); }

  private:
    BoundedQueue<std::move_only_function<void()>> jobs_;
    std::vector<std::jthread> workers_;
};

}  // namespace velmarin::app
