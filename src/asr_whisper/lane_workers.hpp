#pragma once

#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app/sync/named_lock.hpp"
#include "domain/cards.hpp"

namespace velmarin::asr {

// Persistent decode threads, one set per lane target. whisper.cpp keeps its compute threads per
// calling thread, so decodes that hop between threads pay for new ones each time: a job goes to
// an idle thread of its target (the one that finished last), and a thread starts only when every
// thread of the target is busy. The scheduler bounds the decodes a target runs at once, so a
// target ends up with one thread per lane.
class LaneWorkers {
  public:
    LaneWorkers() = default;
    ~LaneWorkers();
    LaneWorkers(const LaneWorkers&) = delete;
    LaneWorkers& operator=(const LaneWorkers&) = delete;

    // Runs the job on a thread of that target and waits for it. An exception that escapes the job
    // is counted and logged as a panic, then rethrown to the caller.
    void run(const domain::LaneTarget& target, std::function<void()> job);

    // Stops the threads of a target once their jobs are done; a later job starts new ones.
    void stop(const domain::LaneTarget& target);

    // How many threads the target has.
    std::size_t threads(const domain::LaneTarget& target);

  private:
    struct Job {
        std::function<void()> body;
        std::promise<void> done;
    };
    struct Worker {
        std::condition_variable wake;
        std::optional<Job> job;  // handed over under the lock
        bool stopping = false;
        std::thread thread;
    };
    struct Crew {
        std::vector<std::unique_ptr<Worker>> all;
        std::vector<Worker*> idle;  // the one that finished last at the back
    };
    struct State {
        std::map<domain::LaneTarget, Crew> crews;
    };

    void work(Worker& worker, domain::LaneTarget target);
    static void stop_all(std::vector<std::unique_ptr<Worker>>& workers);

    app::Guarded<State> state_;
};

}  // namespace velmarin::asr
