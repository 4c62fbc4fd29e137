#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/sync/named_lock.hpp"

namespace velmarin::app {

// Waits for `period` or until `stop` is requested, whichever comes first; answers false when
// stopped. The wait wakes at once on a stop.
bool wait_or_stop(std::stop_token stop, std::chrono::nanoseconds period);

// The background tasks of the process: each a thread that watches the group's stop signal. An
// exception escaping a task is a panic: it is counted and logged, and the server keeps running.
// Destroying the group stops and joins every task.
class TaskGroup {
  public:
    using Task = std::function<void(std::stop_token)>;

    // A group with a stop signal of its own.
    TaskGroup() = default;
    // A group that stops with the process's stop signal.
    explicit TaskGroup(std::stop_source stop) : stop_(std::move(stop)) {}

    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup();

    // Runs `task` once on a thread of its own, named `name` in panic reports.
    void spawn(std::string name, Task task);
    // Runs `task` at once and then every `period` until the stop; a run that panics is reported
    // and the next one still comes.
    void spawn_periodic(std::string name, std::chrono::nanoseconds period, Task task);

    void request_stop() { stop_.request_stop(); }
    std::stop_token stop_token() const { return stop_.get_token(); }
    // Waits for every task to end (they end on their own or after a stop).
    void join();

  private:
    std::stop_source stop_;
    Guarded<std::vector<std::jthread>> threads_;
};

}  // namespace velmarin::app
