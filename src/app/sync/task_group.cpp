/*
 * Runs each task on its own thread and catches what escapes it there, since an exception leaving a
 * thread would end the process. Tasks share the group's stop token, and periodic ones pause in
 * wait_or_stop(), whose answer ends their loop. Destruction requests the stop before joining, or a
 * periodic task would never end.
 */
#include "app/sync/task_group.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "app/sync/panic_report.hpp"

namespace velmarin::app {

bool wait_or_stop(std::stop_token stop, std::chrono::nanoseconds period) {
    // Nothing ever notifies this variable: only the period or the stop end the wait.
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait_for(lock, stop, period, [] { return false; });
    return !stop.stop_requested();
}

TaskGroup::~TaskGroup() {
    request_stop();
    join();
}

void TaskGroup::spawn(std::string name, Task task) {
    auto guard = lock_or_recover(threads_, "the task group");
    // The task watches the group's signal, not the thread's own.
    guard->emplace_back([name = std::move(name), task = std::move(task), stop = stop_.get_token()] {
        run_catching_panics(name, [&] { task(stop); });
    });
}

void TaskGroup::spawn_periodic(std::string name, std::chrono::nanoseconds period, Task task) {
    spawn(name, [name, period, task = std::move(task)](std::stop_token stop) {
        do {
            // Caught for each run: the catch in spawn() alone would end the loop at the first
            // exception.
            run_catching_panics(name, [&] { task(stop); });
        } while (wait_or_stop(stop, period));
    });
}

void TaskGroup::join() {
    std::vector<std::jthread> threads;
    {
        auto guard = lock_or_recover(threads_, "the task group");
        // The threads are taken out and joined without the lock, so a task calling spawn()
        // meanwhile is not blocked behind the join.
        threads = std::exchange(*guard, {});
    }
    for (auto& thread : threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

}  // namespace velmarin::app
