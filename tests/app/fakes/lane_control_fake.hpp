#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "app/port/admission.hpp"
#include "fakes/asr_fake.hpp"
#include "fakes/gate.hpp"

namespace velmarin::app::testing {

// Records "lanes.set_lanes <target>:<lanes>,..." and "lanes.drained <target>"; answers a load the
// test sets. A test can hold a call to set_lanes at a gate, or make drains last until they are
// stopped.
class FakeLaneControl : public LaneControl {
  public:
    explicit FakeLaneControl(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

    void set_lanes(std::vector<domain::LaneGroup> groups) override {
        std::string call = "lanes.set_lanes";
        const char* separator = " ";
        for (const auto& group : groups) {
            call += separator + domain::to_string(group.target) + ":" + std::to_string(group.lanes);
            separator = ",";
        }
        set_lanes_gate.pass();
        log_->add(std::move(call));
    }

    void drained(const domain::LaneTarget& target, std::stop_token stop) override {
        log_->add("lanes.drained " + domain::to_string(target));
        std::unique_lock lock(mutex_);
        // A card that never drains: only the stop ends the wait.
        never_drains_.wait(lock, stop, [&] { return !hold_drains_; });
    }

    SchedulerLoad load() const override {
        std::lock_guard lock(mutex_);
        return load_;
    }

    // From now on every drain lasts until its stop is requested.
    void hold_drains() {
        std::lock_guard lock(mutex_);
        hold_drains_ = true;
    }

    void set_load(SchedulerLoad load) {
        std::lock_guard lock(mutex_);
        load_ = std::move(load);
    }

    Gate set_lanes_gate;

  private:
    std::shared_ptr<CallLog> log_;
    mutable std::mutex mutex_;
    std::condition_variable_any never_drains_;
    bool hold_drains_ = false;
    SchedulerLoad load_;
};

}  // namespace velmarin::app::testing
