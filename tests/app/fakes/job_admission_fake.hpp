#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <source_location>
#include <vector>

#include "app/port/admission.hpp"
#include "tests/app/fakes/limited_wait.hpp"

namespace velmarin::app::testing {

// Grants a lane on `grant_target` at once, refuses with `refusal`, or (with `wait_for_cancel`)
// waits like a full scheduler until the request's token is stopped. Counts the lanes granted and
// given back.
class FakeJobAdmission final : public JobAdmission {
  public:
    std::expected<Permit, domain::AdmissionError> admit(AdmissionRequest request) override {
        std::unique_lock lock(mutex_);
        requests.push_back(request);
        if (on_admit) {
            on_admit();
        }
        if (wait_for_cancel) {
            waiting_ = true;
            changed_.notify_all();
            // The bound only keeps a request whose token never stops from hanging the test; it
            // then ends as a refusal the test does not expect.
            const bool stopped = !changed_.wait_for(lock, request.cancel, std::chrono::seconds(30),
                                                    [] { return false; }) &&
                                 request.cancel.stop_requested();
            if (!stopped) {
                return std::unexpected(domain::AdmissionError::draining());
            }
            return std::unexpected(domain::AdmissionError::cancelled());
        }
        if (refusal) {
            return std::unexpected(*refusal);
        }
        granted_.fetch_add(1);
        return Permit(grant_target, grant_waited, grant_priority.value_or(request.priority),
                      [this]() noexcept { released_.fetch_add(1); });
    }

    SchedulerLoad load() const override { return scheduler_load; }

    // Returns once a request waits for its token; fails the test where it waited after the limit.
    void wait_until_waiting(std::source_location where = std::source_location::current()) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, kFakeWaitLimit, [this] { return waiting_; })) {
            lock.unlock();
            waited_in_vain("a request waiting for its token", where);
        }
    }

    std::size_t granted() const { return granted_.load(); }
    std::size_t released() const { return released_.load(); }

    domain::LaneTarget grant_target = domain::LaneTarget::default_target();
    std::chrono::nanoseconds grant_waited{0};
    // The priority the lane is granted at, where a scheduler would choose another than asked.
    std::optional<JobPriority> grant_priority;
    SchedulerLoad scheduler_load;  // what load() answers
    std::optional<domain::AdmissionError> refusal;
    bool wait_for_cancel = false;
    // Called as each request arrives.
    std::function<void()> on_admit;
    std::vector<AdmissionRequest> requests;

  private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    bool waiting_ = false;
    std::atomic<std::size_t> granted_{0};
    std::atomic<std::size_t> released_{0};
};

}  // namespace velmarin::app::testing
