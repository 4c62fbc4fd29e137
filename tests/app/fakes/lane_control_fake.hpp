#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "app/port/admission.hpp"
#include "fakes/call_log.hpp"

namespace velmarin::fakes {

// Records "set_lanes <target>:<lanes>,..." and "drained <target>"; answers a load the test sets.
class FakeLaneControl : public app::LaneControl {
  public:
    explicit FakeLaneControl(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

    void set_lanes(std::vector<domain::LaneGroup> groups) override {
        std::string call = "set_lanes";
        const char* separator = " ";
        for (const auto& group : groups) {
            call += separator + domain::to_string(group.target) + ":" + std::to_string(group.lanes);
            separator = ",";
        }
        set_lanes_gate.pass();
        log_->add(std::move(call));
    }

    void drained(const domain::LaneTarget& target, std::stop_token) override {
        log_->add("drained " + domain::to_string(target));
    }

    app::SchedulerLoad load() const override {
        std::lock_guard lock(mutex_);
        return load_;
    }

    void set_load(app::SchedulerLoad load) {
        std::lock_guard lock(mutex_);
        load_ = std::move(load);
    }

    Gate set_lanes_gate;

  private:
    std::shared_ptr<CallLog> log_;
    mutable std::mutex mutex_;
    app::SchedulerLoad load_;
};

}  // namespace velmarin::fakes
