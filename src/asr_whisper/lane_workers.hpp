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
//
// The one rule that is not obvious: before a job starts, every other idle thread lets its compute
// threads go. The runtime's OpenMP spins between the steps of a computation only while the
// compute threads of all its teams, idle ones included, fit the processors; past them every wait
// sleeps in the kernel. Once two lanes had decoded at once, each kept its team, and every later
// lone decode at the full count ran 1.6x to 2.7x slower for as long as the server ran. A thread
// that decodes again with nobody in between keeps its team.
class LaneWorkers {
  public:
    // `release_compute_threads` lets the calling thread's idle compute threads go; empty when the
    // runtime keeps none.
    explicit LaneWorkers(std::function<void()> release_compute_threads = {})
        : release_compute_threads_(std::move(release_compute_threads)) {}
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
        bool keeps_compute_threads = false;  // it ran a job since it last let them go
        bool release_asked = false;
        std::thread thread;
    };
    struct Crew {
        std::vector<std::unique_ptr<Worker>> all;
        std::vector<Worker*> idle;  // the one that finished last at the back
    };
    struct State {
        std::map<domain::LaneTarget, Crew> crews;
        std::size_t releases_under_way = 0;
    };

    void work(Worker& worker, domain::LaneTarget target);
    // Asks every idle thread but `next` that keeps compute threads to let them go, and waits
    // until they have.
    void release_others(app::RecoverGuard<State>& state, const Worker* next);
    static void stop_all(std::vector<std::unique_ptr<Worker>>& workers);

    const std::function<void()> release_compute_threads_;
    app::Guarded<State> state_;
    std::condition_variable released_;
};

}  // namespace velmarin::asr
