/*
 * Runs one worker thread that takes requests off a queue in order and renews model states with the
 * lock released, so ask does not wait for a renewal. The queue and busy_ are shared under mutex_.
 * busy_ stands for the request already taken off the queue, which wait_idle would otherwise miss.
 */
#include "asr_whisper/state_renewal.hpp"

#include "asr_whisper/residency.hpp"

namespace velmarin::asr {

// thread_ is declared last, so the mutex, conditions and queue that run uses exist before it
// starts.
StateRenewal::StateRenewal() : thread_([this](const std::stop_token& stop) { run(stop); }) {}

StateRenewal::~StateRenewal() {
    thread_.request_stop();
    thread_.join();
}

void StateRenewal::ask(const std::shared_ptr<ResidentModel>& model, std::uint32_t lanes) {
    {
        std::lock_guard lock(mutex_);
        asked_.emplace_back(model, lanes);
    }
    wake_.notify_one();
}

void StateRenewal::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return asked_.empty() && !busy_; });
}

void StateRenewal::run(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, stop, [this] { return !asked_.empty(); });
        // A stop wins over queued requests; clearing them lets a wait_idle caller finish.
        if (stop.stop_requested()) {
            asked_.clear();
            idle_.notify_all();
            return;
        }
        auto [weak, lanes] = std::move(asked_.front());
        asked_.pop_front();
        busy_ = true;
        lock.unlock();
        if (const auto model = weak.lock()) {
            model->states().renew(lanes);
        }
        lock.lock();
        busy_ = false;
        if (asked_.empty()) {
            idle_.notify_all();
        }
    }
}

}  // namespace velmarin::asr
