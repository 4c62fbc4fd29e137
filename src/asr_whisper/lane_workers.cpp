/*
 * Runs decode jobs on long-lived threads and hands each outcome back through a promise. A caller
 * picks or starts a worker under the one lock, has other idle workers drop their compute threads
 * if a release function was given, stores the job in the worker and waits for the promise without
 * the lock. The worker runs the job unlocked, goes back on the idle list unless it is stopping,
 * and then fulfils the promise. Stopping takes workers out of the map under the lock and joins
 * them after releasing it.
 */
#include "asr_whisper/lane_workers.hpp"

#include <pthread.h>

#include <exception>

#include "app/sync/panic_report.hpp"
#include "domain/log.hpp"

namespace velmarin::asr {
namespace {

constexpr std::string_view kLock = "the decode workers";
constexpr std::string_view kLogTarget = "velmarin_asr_whisper::engine";

}  // namespace

LaneWorkers::~LaneWorkers() {
    std::vector<std::unique_ptr<Worker>> workers;
    {
        auto state = app::lock_or_recover(state_, kLock);
        for (auto& [target, crew] : state->crews) {
            for (auto& w : crew.all) {
                w->stopping = true;
                w->wake.notify_one();
                // Only the owning pointer moves; the Worker keeps its address, which its thread
                // still refers to.
                workers.push_back(std::move(w));
            }
        }
        state->crews.clear();
    }
    stop_all(workers);
}

void LaneWorkers::run(const domain::LaneTarget& target, std::function<void()> job) {
    std::future<void> done;
    {
        auto state = app::lock_or_recover(state_, kLock);
        Crew& crew = state->crews[target];
        Worker* worker = nullptr;
        if (!crew.idle.empty()) {
            worker = crew.idle.back();
            crew.idle.pop_back();
        } else {
            auto fresh = std::make_unique<Worker>();
            worker = fresh.get();
            // Room is made before the thread starts, so the push_back below cannot fail on
            // allocation and destroy a running std::thread, which would end the process.
            crew.all.reserve(crew.all.size() + 1);
            // Waits for this lock before it looks for its job.
            fresh->thread = std::thread([this, worker, target] { work(*worker, target); });
            crew.all.push_back(std::move(fresh));
        }
        // This may wait and give up the lock meanwhile. The chosen worker is already off the idle
        // list, so no other caller can pick it.
        release_others(state, worker);
        worker->job.emplace(Job{std::move(job), {}});
        done = worker->job->done.get_future();
        worker->wake.notify_one();
    }
    try {
        done.get();
    } catch (const std::exception&) {
        app::report_panic("a lane's decode", std::current_exception());
        throw;
    }
}

void LaneWorkers::release_others(app::RecoverGuard<State>& state, const Worker* next) {
    if (!release_compute_threads_) {
        return;
    }
    for (auto& [target, crew] : state->crews) {
        for (Worker* idle : crew.idle) {
            // A worker already asked by another caller is not counted twice, yet this caller waits
            // for it too, since the count is shared.
            if (idle != next && idle->keeps_compute_threads && !idle->release_asked) {
                idle->release_asked = true;
                ++state->releases_under_way;
                idle->wake.notify_one();
            }
        }
    }
    // Letting a team go joins its threads: well under a millisecond.
    released_.wait(state.lock(), [&] { return state->releases_under_way == 0; });
}

void LaneWorkers::work(Worker& worker, domain::LaneTarget target) {
    // The runtime's compute threads take this name too: a listing of the process's threads shows
    // the decodes' and their teams.
    pthread_setname_np(pthread_self(), "decode-lane");
    auto state = app::lock_or_recover(state_, kLock);
    while (true) {
        worker.wake.wait(state.lock(), [&] {
            return worker.job.has_value() || worker.stopping || worker.release_asked;
        });
        // Before a job or a stop, so that nobody waits for a release that never comes.
        if (worker.release_asked) {
            // The release has to run on this worker's own thread, and without the lock, so that
            // other callers and workers can go on.
            state.lock().unlock();
            release_compute_threads_();
            state.lock().lock();
            worker.release_asked = false;
            worker.keeps_compute_threads = false;
            --state->releases_under_way;
            released_.notify_all();
            // A job or a stop may have arrived during the release, so the wait's condition is
            // checked again at once.
            continue;
        }
        // With no release asked and no job, only stopping can have ended the wait. A job handed
        // over before the stop therefore still runs.
        if (!worker.job) {
            return;
        }
        Job job = std::move(*worker.job);
        worker.job.reset();
        state.lock().unlock();
        std::exception_ptr failure;
        try {
            job.body();
        } catch (...) {
            // Kept for the promise instead of leaving the thread function, which would end the
            // process; done.get() rethrows it in run.
            failure = std::current_exception();
        }
        state.lock().lock();
        worker.keeps_compute_threads = true;
        // Idle again before the caller hears back, so that its next job comes to this thread.
        if (!worker.stopping) {
            // A stopping worker must stay off the list: its crew may already be erased, and the
            // lookup would create a new one pointing at a worker about to be destroyed.
            state->crews[target].idle.push_back(&worker);
        }
        if (failure) {
            job.done.set_exception(failure);
        } else {
            job.done.set_value();
        }
    }
}

// Blocks until the running jobs of the target end, so a job must not stop its own target: its
// thread would join itself.
void LaneWorkers::stop(const domain::LaneTarget& target) {
    std::vector<std::unique_ptr<Worker>> workers;
    {
        auto state = app::lock_or_recover(state_, kLock);
        const auto found = state->crews.find(target);
        if (found == state->crews.end()) {
            return;
        }
        workers = std::move(found->second.all);
        state->crews.erase(found);
        for (auto& w : workers) {
            w->stopping = true;
            w->wake.notify_one();
        }
    }
    stop_all(workers);
}

// Call it without the lock, which each worker needs to see that it is stopping.
void LaneWorkers::stop_all(std::vector<std::unique_ptr<Worker>>& workers) {
    for (auto& w : workers) {
        w->thread.join();
    }
}

std::size_t LaneWorkers::threads(const domain::LaneTarget& target) {
    auto state = app::lock_or_recover(state_, kLock);
    const auto found = state->crews.find(target);
    return found == state->crews.end() ? 0 : found->second.all.size();
}

}  // namespace velmarin::asr
