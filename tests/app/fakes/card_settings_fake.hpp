/*
 * Serves card settings from memory and counts how often they are loaded, saved and asked about.
 * One mutex guards the stored settings, the prepared answers and the counters, so a test can
 * change or read them while the code under test runs on another thread. The gate for loads works
 * outside that mutex.
 */
#pragma once

#include <condition_variable>
#include <expected>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "app/port/cards.hpp"
#include "fakes/gate.hpp"
#include "tests/app/fakes/limited_wait.hpp"

namespace velmarin::app::testing {

// Keeps the settings in memory. A test can fix the cards as start-up options would, make saves
// fail with a text, and hold a load at a gate.
class FakeCardSettings : public CardSettingsPort {
  public:
    domain::CardSettings load() override {
        // Passed before the mutex is taken: a load held here would otherwise block every other
        // method, including the ones a test calls meanwhile. A held load is not yet counted and
        // will return whatever is stored when it is let go.
        load_gate.pass();
        std::lock_guard lock(mutex_);
        ++loads_;
        return stored_;
    }

    std::expected<void, std::string> save(const domain::CardSettings& settings) override {
        std::lock_guard lock(mutex_);
        // Refused saves count as well, but leave the stored settings as they were.
        ++saves_;
        if (refusal_) {
            return std::unexpected(*refusal_);
        }
        stored_ = settings;
        return {};
    }

    std::optional<std::string> fixed_by() const override {
        std::lock_guard lock(mutex_);
        ++fixed_by_asked_;
        // Wakes `wait_for_fixed_by_asked`, which watches the counter raised just above.
        changed_.notify_all();
        return fixed_by_;
    }

    void store(domain::CardSettings settings) {
        std::lock_guard lock(mutex_);
        stored_ = std::move(settings);
    }
    domain::CardSettings stored() const {
        std::lock_guard lock(mutex_);
        return stored_;
    }
    void fix(std::optional<std::string> options) {
        std::lock_guard lock(mutex_);
        fixed_by_ = std::move(options);
    }
    void refuse_saves(std::optional<std::string> text) {
        std::lock_guard lock(mutex_);
        refusal_ = std::move(text);
    }
    int loads() const {
        std::lock_guard lock(mutex_);
        return loads_;
    }
    int saves() const {
        std::lock_guard lock(mutex_);
        return saves_;
    }
    void wait_for_fixed_by_asked(
        int times, std::source_location where = std::source_location::current()) const {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, kFakeWaitLimit, [&] { return fixed_by_asked_ >= times; })) {
            // Released first, so the mutex is not held while the failure is reported.
            lock.unlock();
            waited_in_vain("asking who fixed the settings " + std::to_string(times) + " time(s)",
                           where);
        }
    }

    Gate load_gate;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    domain::CardSettings stored_;
    std::optional<std::string> fixed_by_;
    std::optional<std::string> refusal_;
    int loads_ = 0;
    int saves_ = 0;
    // Mutable because the question it counts is a const method.
    mutable int fixed_by_asked_ = 0;
};

}  // namespace velmarin::app::testing
