#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "app/port/job_priority.hpp"
#include "domain/cards.hpp"

namespace velmarin::app {

// A granted lane. The lane stays taken while the permit lives and is given back exactly once:
// when the permit is destroyed, assigned over, or released early. Moving a permit hands the lane
// over without giving it back.
class Permit {
  public:
    // `give_back`, a noexcept callable, is called once, on the thread that lets the permit go.
    Permit(domain::LaneTarget target, std::chrono::nanoseconds waited, JobPriority priority,
           std::move_only_function<void() noexcept> give_back)
        : target_(std::move(target)),
          waited_(waited),
          priority_(priority),
          give_back_(std::move(give_back)) {}

    Permit(Permit&& other) noexcept
        : target_(std::move(other.target_)),
          waited_(other.waited_),
          priority_(other.priority_),
          give_back_(std::exchange(other.give_back_, nullptr)) {}

    Permit& operator=(Permit&& other) noexcept {
        if (this != &other) {
            release();
            target_ = std::move(other.target_);
            waited_ = other.waited_;
            priority_ = other.priority_;
            give_back_ = std::exchange(other.give_back_, nullptr);
        }
        return *this;
    }

    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;

    ~Permit() { release(); }

    // The lane target the permit was granted on.
    const domain::LaneTarget& target() const { return target_; }
    std::chrono::nanoseconds waited() const { return waited_; }
    JobPriority priority() const { return priority_; }

    // Whether the lane is still held by this permit.
    bool held() const { return static_cast<bool>(give_back_); }

    // Gives the lane back now; later calls, and the destructor, do nothing.
    void release() noexcept {
        if (auto give_back = std::exchange(give_back_, nullptr)) {
            give_back();
        }
    }

  private:
    domain::LaneTarget target_;
    std::chrono::nanoseconds waited_;
    JobPriority priority_;
    std::move_only_function<void() noexcept> give_back_;
};

// "Permit(<priority> on <target>, waited <duration>)", the duration in its debug form.
std::string to_string(const Permit& permit);

}  // namespace velmarin::app
