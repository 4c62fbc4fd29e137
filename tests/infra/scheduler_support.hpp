/*
 * Lets tests drive the real scheduler from several threads and see what it did without sleeping. A
 * Job makes one blocking admit call on its own thread and can pass the permit it gets to a Grants,
 * from which the test takes it and decides when the lane is given back. RecordingMetrics is handed
 * to the scheduler to show queue depths and rejections. Each wait is on a condition variable under
 * the class's own mutex and ends in never_came when the limit passes.
 */
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/port/admission.hpp"
#include "app/port/permit.hpp"
#include "app/port/scheduler_metrics.hpp"
#include "domain/errors.hpp"
#include "infra/scheduler.hpp"
#include "testing/support/wait.hpp"

namespace velmarin::infra::testing {

// The waits below give up after the shared limit and throw, which fails the test aloud instead of
// hanging it: what they wait for should happen at once.
[[noreturn]] inline void never_came(const std::string& what) {
    throw std::runtime_error(what + " did not happen within " +
                             std::to_string(velmarin::testing::kEventLimit.count()) + " s");
}

using Admission = std::expected<app::Permit, domain::AdmissionError>;

// Records what the scheduler reports, and lets a test wait for a queue to reach a depth.
class RecordingMetrics final : public app::SchedulerMetrics {
  public:
    void admitted(app::JobPriority priority, std::chrono::nanoseconds) override {
        std::scoped_lock lock(mutex_);
        ++admitted_[app::priority_index(priority)];
    }
    void rejected(app::JobPriority priority, std::string_view reason) override {
        std::scoped_lock lock(mutex_);
        rejections_.emplace_back(priority, std::string(reason));
    }
    void finished(app::JobPriority, std::chrono::nanoseconds, std::chrono::nanoseconds) override {}
    // Kept in the same list as rejections, so rejections() does not tell the two apart.
    void refused(app::JobPriority priority, std::string_view reason) override {
        rejected(priority, reason);
    }
    void queue_depth(app::JobPriority priority, std::uint64_t depth) override {
        // Counts down to a single throw: 1 fails the next report, 2 the one after it, and at 0
        // reports work again. The failing report throws before the depth is stored, so the old
        // depth stays and no waiter is woken.
        if (throw_countdown_ > 0 && --throw_countdown_ == 0) {
            throw std::runtime_error("metrics failed");
        }
        {
            std::scoped_lock lock(mutex_);
            depth_[app::priority_index(priority)] = depth;
        }
        changed_.notify_all();
    }

    void wait_for_depth(app::JobPriority priority, std::uint64_t depth) {
        std::unique_lock lock(mutex_);
        // Waits for exactly this depth, so it must be one that lasts: a depth that is passed
        // through quickly can be gone before this thread looks. Depths start at zero, so waiting
        // for 0 before any report returns at once.
        if (!changed_.wait_for(lock, velmarin::testing::kEventLimit,
                               [&] { return depth_[app::priority_index(priority)] == depth; })) {
            never_came("a queue depth of " + std::to_string(depth));
        }
    }
    std::uint64_t depth(app::JobPriority priority) {
        std::scoped_lock lock(mutex_);
        return depth_[app::priority_index(priority)];
    }
    std::vector<std::pair<app::JobPriority, std::string>> rejections() {
        std::scoped_lock lock(mutex_);
        return rejections_;
    }
    // The nth depth report from now throws, as a fault inside the lock would.
    void throw_on_depth_report(int nth) { throw_countdown_ = nth; }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::array<std::uint64_t, kPriorities> depth_{};
    std::array<std::uint64_t, kPriorities> admitted_{};
    std::vector<std::pair<app::JobPriority, std::string>> rejections_;
    // Atomic because the test sets it without the mutex while scheduler threads may be reporting.
    std::atomic<int> throw_countdown_{0};
};

// Lanes handed out, in the order they were granted; the test takes each permit to drop it when
// it chooses.
class Grants {
  public:
    void add(std::string name, app::Permit permit) {
        {
            std::scoped_lock lock(mutex_);
            granted_.emplace_back(std::move(name), std::move(permit));
        }
        changed_.notify_all();
    }
    std::pair<std::string, app::Permit> next() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, velmarin::testing::kEventLimit,
                               [&] { return !granted_.empty(); })) {
            never_came("a lane granted");
        }
        // The permit is moved out before its entry is popped, so the lane now belongs to the
        // caller and is held until the caller drops it.
        auto grant = std::move(granted_.front());
        granted_.pop_front();
        return grant;
    }
    std::size_t waiting_to_be_taken() {
        std::scoped_lock lock(mutex_);
        return granted_.size();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<std::string, app::Permit>> granted_;
};

// One admit call on its own thread, as one Transcribe call would make it.
class Job {
  public:
    // `grants` is a plain pointer used from the job's thread, so the Grants must outlive the Job.
    Job(std::shared_ptr<Scheduler> scheduler, app::JobPriority priority, std::string name = {},
        Grants* grants = nullptr, std::string party = {},
        std::chrono::nanoseconds audio = std::chrono::seconds(1), app::TokenStanding token = {})
        : thread_([this, scheduler, priority, name = std::move(name), grants,
                   party = std::move(party), audio, token = std::move(token)] {
              auto result = scheduler->admit({.audio = audio,
                                              .deadline = std::nullopt,
                                              .cancel = stop_.get_token(),
                                              .priority = priority,
                                              .party = party,
                                              .token_until = token});
              // Happens before the result is published, so once result() or returned() shows
              // success the grant can already be taken. The permit left in the result has then
              // been moved from, and the lane is held through Grants alone.
              if (grants != nullptr && result) {
                  grants->add(name, std::move(*result));
              }
              {
                  std::scoped_lock lock(mutex_);
                  result_ = std::move(result);
              }
              done_.notify_all();
          }) {}

    ~Job() {
        // The stop request has to come first: a job still queued for a lane would otherwise stay
        // in admit and the join would hang.
        stop_.request_stop();
        thread_.join();
    }
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    void cancel() { stop_.request_stop(); }

    // Waits for admit to return.
    Admission& result() {
        std::unique_lock lock(mutex_);
        if (!done_.wait_for(lock, velmarin::testing::kEventLimit,
                            [&] { return result_.has_value(); })) {
            never_came("admit returning");
        }
        // The reference is used after the lock is gone, which works because the thread writes the
        // result just once.
        return *result_;
    }
    bool returned() {
        std::scoped_lock lock(mutex_);
        return result_.has_value();
    }

  private:
    std::stop_source stop_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::optional<Admission> result_;
    std::thread thread_;  // last: it starts once everything it touches exists
};

// The default stop token has no source behind it, so such a request can't be cancelled.
inline app::AdmissionRequest request(app::JobPriority priority, std::stop_token cancel = {},
                                     std::string party = {},
                                     std::chrono::nanoseconds audio = std::chrono::seconds(1)) {
    return {.audio = audio,
            .deadline = std::nullopt,
            .cancel = std::move(cancel),
            .priority = priority,
            .party = std::move(party)};
}

inline domain::LaneTarget card(const char* id) {
    // The parsed id is used unchecked, so pass a well-formed one.
    return domain::LaneTarget::card(*domain::CardId::parse(id));
}

inline SchedulerConfig config_with(std::vector<domain::LaneGroup> groups) {
    SchedulerConfig config;
    config.lane_groups = std::move(groups);
    return config;
}

}  // namespace velmarin::infra::testing
